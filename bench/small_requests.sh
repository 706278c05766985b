#!/usr/bin/env bash
# Small-request benchmark: `wrk -c 32` against GET /api/info and, in the
# same run, against a small static file of a reference nginx, in
# alternating rounds. Prints requests per second and the latency
# percentiles wrk reports (p50, p99) for each, and the ratios. Runs itself
# inside a private network namespace.
#
#   bench/small_requests.sh                # 3 rounds of 10 s, 32 connections
#   BENCH_ROUNDS=5 BENCH_SECONDS=20 BENCH_CONNS=64 bench/small_requests.sh
#
# Needs wrk (Debian package wrk).
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

rounds=${BENCH_ROUNDS:-3}
seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNS:-32}

bench_init "$@"
command -v wrk >/dev/null || { echo "needs wrk: apt-get install wrk" >&2; exit 1; }

bench_make_work small-requests
mkdir -p "$work/static"
# About the size of the program's /api/info answer.
printf '{"app":"flitzbox","name":"bench","v":1}\n' >"$work/static/info.json"

bench_nginx_conf "" 1024 "  keepalive_requests 100000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
  }"

bench_start_flitz
bench_start_nginx

# wrk --latency prints "50.000%  1.23ms" style lines; in microseconds.
to_us() {
  awk '{ v = $1; u = 1
         if (v ~ /us$/) { sub(/us$/, "", v); u = 1 }
         else if (v ~ /ms$/) { sub(/ms$/, "", v); u = 1000 }
         else if (v ~ /s$/) { sub(/s$/, "", v); u = 1000000 }
         printf "%.0f\n", v * u }'
}

declare -A rps p50 p99
for r in $(seq "$rounds"); do
  for who in flitz nginx; do
    port_var=${who}_port
    path=/api/info
    [[ $who == nginx ]] && path=/info.json
    out=$(wrk -t 2 -c "$conns" -d "${seconds}s" --latency "http://127.0.0.1:${!port_var}$path")
    if grep -q "Non-2xx" <<<"$out"; then echo "$who: answers other than 2xx" >&2; exit 1; fi
    r_rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    r_p50=$(awk '$1 == "50%" || $1 == "50.000%" { print $2 }' <<<"$out" | head -1 | to_us)
    r_p99=$(awk '$1 == "99%" || $1 == "99.000%" { print $2 }' <<<"$out" | head -1 | to_us)
    rps[$who]+="$r_rps "
    p50[$who]+="$r_p50 "
    p99[$who]+="$r_p99 "
    printf 'round %d %-6s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms\n' "$r" "$who" "$r_rps" \
      "$(awk -v u="$r_p50" 'BEGIN { print u / 1000 }')" "$(awk -v u="$r_p99" 'BEGIN { print u / 1000 }')"
  done
done

med() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo
echo "$rounds rounds of ${seconds} s, $conns connections (medians):"
for who in flitz nginx; do
  printf '%-6s %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms\n' "$who" "$(echo "${rps[$who]}" | med)" \
    "$(awk -v u="$(echo "${p50[$who]}" | med)" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$(echo "${p99[$who]}" | med)" 'BEGIN { print u / 1000 }')"
done
awk -v fr="$(echo "${rps[flitz]}" | med)" -v nr="$(echo "${rps[nginx]}" | med)" \
  -v fp="$(echo "${p99[flitz]}" | med)" -v np="$(echo "${p99[nginx]}" | med)" 'BEGIN {
  printf "ratio flitz/nginx: request rate %.2f  p99 latency %.2f\n", fr / nr, (np > 0 ? fp / np : 0) }'
echo "targets: p99 latency <= nginx's"
