#!/usr/bin/env bash
# Small-download benchmark: many keep-alive downloads of one 1 MiB outbox
# file ("GET /outbox/{name}") against the same file from a reference nginx
# with sendfile on, in alternating rounds. One curl process per round
# fetches the file BENCH_REQS times over one kept-alive connection. Prints
# requests per second and server CPU seconds per GiB for each, and the
# ratios. Runs itself inside a private network namespace.
#
#   bench/small_download.sh               # 500 downloads of 1 MiB, 5 rounds
#   BENCH_REQS=1000 BENCH_KIB=256 BENCH_ROUNDS=9 bench/small_download.sh
#
# Per request the servers parse a request, open and stat the file and send
# it, so this measures per-request cost where download.sh measures the
# cost per byte.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

reqs=${BENCH_REQS:-500}
size_kib=${BENCH_KIB:-1024}
rounds=${BENCH_ROUNDS:-5}

bench_init "$@"

bench_make_work small
bench_outbox_file small.bin "$((size_kib * 1024))"

bench_nginx_conf "" 64 "  sendfile on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $outbox;
  }"

bench_start_flitz
bench_start_nginx

# One curl config per server: the same URL BENCH_REQS times, each to
# /dev/null; curl keeps the connection between them.
for who in flitz nginx; do
  port_var=${who}_port
  path=/outbox/small.bin
  [[ $who == nginx ]] && path=/small.bin
  for _ in $(seq "$reqs"); do
    printf 'url = "http://127.0.0.1:%s%s"\noutput = "/dev/null"\n' "${!port_var}" "$path"
  done >"$work/$who.curl"
done

declare -A secs cpu
for r in $(seq "$rounds"); do
  for who in flitz nginx; do
    pid_var=${who}_pid
    pid=${!pid_var}
    c0=$(cpu_ticks "$pid")
    t0=$(date +%s.%N)
    got=$(curl -sS -K "$work/$who.curl" -w '%{http_code} %{size_download} %{num_connects}\n' |
      awk -v b="$bytes" '$1 == 200 && $2 == b { ok++ } { conns += $3 } END { print ok + 0, conns + 0 }')
    t1=$(date +%s.%N)
    c1=$(cpu_ticks "$pid")
    read -r ok nconn <<<"$got"
    [[ $ok == "$reqs" ]] || { echo "$who: only $ok of $reqs downloads were whole" >&2; exit 1; }
    [[ $nconn == 1 ]] || echo "note: $who needed $nconn connections" >&2
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    secs[$who]+="$t "
    cpu[$who]+="$((c1 - c0)) "
    printf 'round %d %-6s %8.1f req/s  %6.3f CPU s/GiB\n' "$r" "$who" \
      "$(awk -v n="$reqs" -v t="$t" 'BEGIN { print n / t }')" \
      "$(cpu_s_per_gib "$((c1 - c0))" "$((bytes * reqs))")"
  done
done

summary() {
  local who=$1 t c
  t=$(echo "${secs[$who]}" | median)
  c=$(echo "${cpu[$who]}" | total)
  awk -v n="$reqs" -v b="$bytes" -v t="$t" -v c="$c" -v k="$ticks" -v r="$rounds" -v who="$who" 'BEGIN {
    printf "%-6s %8.1f req/s  %6.3f CPU s/GiB\n", who, n / t, c / k / (r * n * b / 1073741824) }'
}
echo
echo "$rounds rounds of $reqs keep-alive downloads of $size_kib KiB (req/s: median; CPU: all rounds together):"
f=$(summary flitz)
n=$(summary nginx)
echo "$f"
echo "$n"
bench_ratio "$f" "$n" "request rate" "CPU per GiB"
echo "targets: request rate >= 1.0, CPU per GiB <= 1.0"
