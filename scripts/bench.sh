#!/usr/bin/env bash
# Builds the benchmarks in the bench build (optimised, with the test copies), runs them all and
# prints one table (Markdown):
# what we measure, our figure, the floor it is compared with, their ratio, the goal and whether
# it is met. A few minutes on two cores; --quick takes fewer samples (for trying the harness).
#   scripts/bench.sh [--quick]
# Every program's full output is kept in build/bench/bench-output/. The programs:
#   bench/process_bench      whole runs of trellax and sondrel (test copies, private root)
#   bench/daemon_cycle_bench one quiet daemon cycle (catalogue on, 400 processes listed, signer
#                            cache warm) against a bare loop of its 18 spawns
#   bench/hot_paths_bench    title matching, whitelist, payload encoding (Google Benchmark)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *)
    echo "usage: scripts/bench.sh [--quick]" >&2
    exit 2
    ;;
esac

scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -- -j2 >/dev/null

bin=build/bench/bench
out=build/bench/bench-output
mkdir -p "$out"
process_args=(--rows)
cycle_rounds=10
micro_args=(--rows --benchmark_color=false)
if $quick; then
  process_args+=(--quick)
  cycle_rounds=2
  micro_args+=(--quick)
fi

# Each program alone on the machine, one after another.
run() {
  local name="$1"
  shift
  echo "bench: $name ..." >&2
  if ! "$@" >"$out/$name.txt" 2>&1; then
    echo "bench: $name failed; its output:" >&2
    cat "$out/$name.txt" >&2
    exit 1
  fi
}
started="$(date -u '+%Y-%m-%d %H:%M UTC')"
load="$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime)"
run process_bench "$bin/process_bench" "${process_args[@]}"
run daemon_cycle_bench "$bin/daemon_cycle_bench" --rows --skip-memory "$cycle_rounds"
run hot_paths_bench "$bin/hot_paths_bench" "${micro_args[@]}"
alert_args=(--rows)
if $quick; then alert_args+=(--quick); fi
run time_to_alert_bench "$bin/time_to_alert_bench" "${alert_args[@]}"

cpu="$( (grep -m1 'model name' /proc/cpuinfo 2>/dev/null || sysctl -n machdep.cpu.brand_string) |
  sed 's/.*: //')"
echo
echo "$started, $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(uname -sm)," \
  "$cpu, $(getconf _NPROCESSORS_ONLN) cores, load average at start $load"
echo
# The rows in table order: trellax's start, the daemon, the agent, the hot paths.
python3 - "$out/process_bench.txt" "$out/daemon_cycle_bench.txt" "$out/hot_paths_bench.txt" \
  "$out/time_to_alert_bench.txt" <<'EOF'
import sys

def rows(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t")[1:] for line in f if line.startswith("row\t")]

process, cycle, micro, alert = (rows(p) for p in sys.argv[1:5])
start = [r for r in process if "--version" in r[0]]
rest = [r for r in process if "--version" not in r[0]]
table = [["measure", "ours", "floor", "ratio", "goal", "met?"]] + start + cycle + alert + rest + micro
widths = [max(len(r[i]) for r in table) for i in range(6)]
right = {1, 2, 3}

def line(r):
    cells = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))]
    return "| " + " | ".join(cells) + " |"

print(line(table[0]))
print("|" + "|".join(("-" * (w + 1) + ":") if i in right else ("-" * (w + 2))
                     for i, w in enumerate(widths)) + "|")
for r in table[1:]:
    print(line(r))
EOF
echo
echo "Full output of each program: $out/"
