#!/usr/bin/env bash
# A private PostgreSQL server for one test run, on loopback only.
#   tests/support/postgres.sh start DIR   stops a server left in DIR, makes a new one there,
#                                         starts it and writes its address to DIR/url
#   tests/support/postgres.sh stop DIR    stops the server in DIR
# The server listens on 127.0.0.1 at a free port and on a socket in its folder, trusts local
# connections (nothing else can reach it) and skips fsync: the data is thrown away after the run.
# POSTGRES_DURABLE=1 keeps fsync and synchronous commits on, as in production (the benchmark).
# initdb refuses to run as root, so as root the server runs as the `postgres` account.
set -euo pipefail

if [[ $# -ne 2 || ($1 != start && $1 != stop) ]]; then
  echo "usage: tests/support/postgres.sh start|stop DIR" >&2
  exit 2
fi
action=$1
dir=$2
[[ $dir == /* ]] || dir=$PWD/$dir
# The server's own folder (its data, log and socket) is made in /tmp: the account it runs as must
# reach it, which it cannot below a home only root may enter, and a socket's path may hold only
# about a hundred bytes. DIR holds the address (url) and where that folder is (server).
server_file=$dir/server

bin=""
for candidate in /usr/lib/postgresql/*/bin; do
  [[ -x $candidate/pg_ctl ]] && bin=$candidate # the glob sorts, so the newest version wins
done
if [[ -z $bin ]]; then
  echo "postgres.sh: no PostgreSQL server found under /usr/lib/postgresql (scripts/setup.sh)" >&2
  exit 1
fi

as_server=()
if [[ $(id -u) -eq 0 ]]; then as_server=(runuser -u postgres --); fi

stop_server() {
  [[ -f $server_file ]] || return 0
  local home
  home=$(cat "$server_file")
  [[ $home == /tmp/trellax-postgres.* ]] || return 0 # only a folder this script made
  if [[ -f $home/data/postmaster.pid ]]; then
    "${as_server[@]}" "$bin/pg_ctl" -D "$home/data" -m fast -w -t 60 stop >/dev/null ||
      echo "postgres.sh: the server in $home did not stop" >&2
  fi
  rm -rf "$home"
  rm -f "$server_file"
}

if [[ $action == stop ]]; then
  stop_server
  exit 0
fi

stop_server
rm -rf "$dir"
mkdir -p "$dir"
home=$(mktemp -d /tmp/trellax-postgres.XXXXXX)
echo "$home" >"$server_file"
if [[ $(id -u) -eq 0 ]]; then chown postgres: "$home"; fi
chmod 0700 "$home"
data=$home/data

"${as_server[@]}" "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
  >"$dir/initdb.log" 2>&1 || {
  cat "$dir/initdb.log" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Another program may take the port between the probe and the server's start: try a few.
speed="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
if [[ ${POSTGRES_DURABLE:-0} == 1 ]]; then speed=""; fi
for _ in 1 2 3 4 5; do
  port=$(free_port)
  if "${as_server[@]}" "$bin/pg_ctl" -D "$data" -w -t 60 -l "$home/server.log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -k '$home' $speed" \
    start >/dev/null; then
    echo "postgresql://postgres@127.0.0.1:$port/postgres" >"$dir/url"
    chmod 0644 "$dir/url"
    exit 0
  fi
done
echo "postgres.sh: the server would not start; its log:" >&2
tail -n 20 "$home/server.log" >&2
exit 1
