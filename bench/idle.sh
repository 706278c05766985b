#!/usr/bin/env bash
# Idle keep-alive benchmark: resident memory per idle connection, and what
# is left after a burst of connections has closed, for the program and a
# reference nginx. Each round starts a fresh server process. Runs itself
# inside a private network namespace.
#
#   bench/idle.sh                               # 5000 connections, 1 round
#   BENCH_CONNS=2000 BENCH_ROUNDS=3 FLITZBOX_BIN=build/flitzbox bench/idle.sh
#
# Every connection first gets one small answer (GET /api/info; nginx: a
# static file of the same size), then stays open without a byte. The client
# spreads them over 127.0.1.x source addresses, 25 per address, so the
# per-peer cap refuses none.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

conns=${BENCH_CONNS:-5000}
rounds=${BENCH_ROUNDS:-1}

bench_init "$@"
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }
# The client holds every connection itself.
ulimit -n "$(ulimit -Hn)"

bench_make_work idle
mkdir -p "$work/www"

bench_nginx_conf "worker_rlimit_nofile $((conns + 1000));" $((conns + 500)) "  default_type application/json;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port backlog=8192;
    root $work/www;
  }"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

stop_servers() {
  [[ -n "$flitz_pid" ]] && kill "$flitz_pid" && wait "$flitz_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
  flitz_pid= nginx_pid=
}

# What /api/info answers, give or take the device name.
printf '{"app":"flitzbox","name":"bench-host","v":1}\n' >"$work/www/info.json"

# One measurement with a fresh server: sets base, held and after (KiB).
measure() {
  local who=$1 pid port path host line
  if [[ $who == flitz ]]; then
    bench_start_flitz; pid=$flitz_pid; port=$flitz_port; path=/api/info; host=127.0.0.1:$flitz_port
  else
    bench_start_nginx; pid=$nginx_pid; port=$nginx_port; path=/info.json; host=127.0.0.1:$nginx_port
  fi
  # Warm up: the first requests set up what every later one reuses.
  for _ in 1 2 3; do curl -sS -o /dev/null -H "Host: $host" "http://127.0.0.1:$port$path"; done
  sleep 0.5
  base=$(rss_kib "$pid")
  coproc CLIENT { python3 "$root/bench/idle_clients.py" "$port" "$path" "$host" "$conns"; }
  read -r line <&"${CLIENT[0]}"
  [[ $line == "held $conns" ]] || { echo "$who: client said: $line" >&2; exit 1; }
  sleep 1
  held=$(rss_kib "$pid")
  echo >&"${CLIENT[1]}"
  read -r line <&"${CLIENT[0]}"
  # Give the server time to see every close (and to hand memory back).
  sleep 2
  after=$(rss_kib "$pid")
  echo >&"${CLIENT[1]}"
  wait "$CLIENT_PID" 2>/dev/null || true
  stop_servers
}

declare -A per after_mib
for r in $(seq "$rounds"); do
  for who in flitz nginx; do
    measure "$who"
    kib_per=$(awk -v b="$base" -v h="$held" -v n="$conns" 'BEGIN { printf "%.2f", (h - b) / n }')
    per[$who]+="$kib_per "
    after_mib[$who]+="$(awk -v a="$after" -v b="$base" 'BEGIN { printf "%.1f", (a - b) / 1024 }') "
    printf 'round %d %-6s baseline %6.1f MiB  held %6.1f MiB  %5.2f KiB/conn  after close %6.1f MiB (+%.1f)\n' \
      "$r" "$who" "$(awk -v x="$base" 'BEGIN { print x / 1024 }')" "$(awk -v x="$held" 'BEGIN { print x / 1024 }')" \
      "$kib_per" "$(awk -v x="$after" 'BEGIN { print x / 1024 }')" "$(awk -v a="$after" -v b="$base" 'BEGIN { print (a - b) / 1024 }')"
  done
done
echo
echo "$rounds round(s), $conns idle keep-alive connections (medians):"
for who in flitz nginx; do
  printf '%-6s %5.2f KiB per connection, +%.1f MiB after they closed\n' "$who" \
    "$(echo "${per[$who]}" | median)" "$(echo "${after_mib[$who]}" | median)"
done
echo "targets: flitz <= 1 KiB per connection, <= 2 MiB above its baseline after the burst"
