#!/usr/bin/env bash
# The shop server under load on loopback, with wrk and 2.4 KB reports from 50,000 Macs (each a
# new report, so nothing is a duplicate; bench/shop_report.lua):
#   1. as many durable reports a second as it takes, for 30 s (wrk -t1 -c64);
#   2. a steady 800 reports a second for 60 s: errors and latency;
#   3. the server's peak memory with 50,000 Macs stored, and the storage per event row.
# Each engine in turn: SQLite in a temporary data folder, and a PostgreSQL server of its own on
# loopback (tests/support/postgres.sh, with fsync on: durable as in production).
#   scripts/bench_shop.sh [--quick] [sqlite] [postgres]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=30
steady=60
engines=()
for arg in "$@"; do
  case "$arg" in
    --quick) seconds=5 steady=10 ;;
    sqlite | postgres) engines+=("$arg") ;;
    *)
      echo "usage: scripts/bench_shop.sh [--quick] [sqlite] [postgres]" >&2
      exit 2
      ;;
  esac
done
if ((${#engines[@]} == 0)); then engines=(sqlite postgres); fi

scripts/setup.sh
command -v wrk >/dev/null || {
  echo "bench_shop: wrk is missing (apt-get install wrk)" >&2
  exit 2
}
cmake --preset release >/dev/null
cmake --build --preset release --target trellax-shop >/dev/null
shop=$PWD/build/release/trellax-shop
work=$(mktemp -d)
server=""
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true; fi
  if [[ -f $work/pg/url ]]; then POSTGRES_DURABLE=1 tests/support/postgres.sh stop "$work/pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

run_engine() {
  local engine=$1 data=$work/$1-data where=() port key token shops=() n
  if [[ $engine == postgres ]]; then
    POSTGRES_DURABLE=1 tests/support/postgres.sh start "$work/pg"
    where=(--database "$(cat "$work/pg/url")")
  fi
  "$shop" serve --data "$data" --listen 127.0.0.1:0 "${where[@]}" >"$work/out" 2>"$work/err" &
  server=$!
  for _ in $(seq 100); do
    grep -q '^Listening on' "$work/out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^Listening on http:\/\/127.0.0.1://p' "$work/out")
  [[ -n $port ]] || {
    cat "$work/err" >&2
    exit 1
  }
  token=$(sed -n 's/^Token: //p' "$work/out")
  key=$(sed -n 's/^API key: //p' "$work/out")
  shops=("shop=$key,$token")
  # A chain: eight shops, each with its own key, so that the per-key limits (1,000 a second
  # each) leave the server's own capacity to be measured.
  for n in 2 3 4 5 6 7 8; do
    "$shop" add-shop "Bench $n" --data "$data" "${where[@]}" >"$work/shop$n"
    shops+=("shop=$(sed -n 's/^API key: //p' "$work/shop$n"),$(sed -n 's/^Token: //p' "$work/shop$n")")
  done
  sleep 6 # the server reads new keys every 5 s

  echo "== $engine: as many reports a second as it takes, ${seconds} s"
  wrk -t1 -c64 -d"${seconds}s" --latency -s bench/shop_report.lua "http://127.0.0.1:$port" -- \
    "${shops[@]}" template=bench/shop_report.json run=max | tee "$work/max.txt"
  echo "== $engine: a steady 800 reports a second, ${steady} s"
  # 95 connections, each pausing 100 ms before its next request (and waiting for its answer).
  wrk -t1 -c95 -d"${steady}s" --latency -s bench/shop_report.lua "http://127.0.0.1:$port" -- \
    "${shops[@]}" template=bench/shop_report.json delay=100 run=steady | tee "$work/steady.txt"
  echo "== $engine: memory and storage"
  grep -E '^(VmHWM|VmRSS)' "/proc/$server/status"
  kill "$server"
  wait "$server" || true
  server=""
  if [[ $engine == sqlite ]]; then
    python3 - "$data/shop.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
macs = db.execute("SELECT count(*) FROM macs").fetchone()[0]
events = db.execute("SELECT count(*) FROM events").fetchone()[0]
sizes = dict(db.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name").fetchall())
event_bytes = sum(size for name, size in sizes.items() if name == "events" or name.startswith("sqlite_autoindex_events") or name.startswith("events_") or name.startswith("receipts") or name.startswith("sqlite_autoindex_receipts"))
print(f"macs={macs} events={events} event_storage_bytes={event_bytes} bytes_per_event={event_bytes / max(events, 1):.0f}")
for name, size in sorted(sizes.items(), key=lambda item: -item[1])[:8]:
    print(f"  {name}: {size} bytes")
PY
  else
    local url
    url=$(cat "$work/pg/url")
    psql -X -q -A -t "$url" -c "SELECT 'macs=' || (SELECT count(*) FROM macs) || ' events=' || (SELECT count(*) FROM events) || ' event_storage_bytes=' || ((SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits WHERE inhparent = 'events'::regclass) + pg_total_relation_size('receipts')) || ' bytes_per_event=' || round(((SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits WHERE inhparent = 'events'::regclass) + pg_total_relation_size('receipts')) / greatest((SELECT count(*) FROM events), 1))"
    POSTGRES_DURABLE=1 tests/support/postgres.sh stop "$work/pg"
  fi
}

for engine in "${engines[@]}"; do run_engine "$engine"; done
