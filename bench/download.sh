#!/usr/bin/env bash
# Download benchmark: one large file from the outbox ("GET /outbox/{name}")
# against the same file from a reference nginx with sendfile on, both on
# loopback, in alternating rounds. Prints throughput and server CPU seconds
# per GiB for each, and the ratios. Runs itself inside a private network
# namespace.
#
#   bench/download.sh                   # 2 GiB, 5 rounds, build/flitzbox
#   BENCH_MIB=512 BENCH_ROUNDS=9 FLITZBOX_BIN=build/flitzbox bench/download.sh
#
# curl writing to /dev/null is the bottleneck for MB/s on loopback, so the
# throughput ratio mostly shows that neither server holds the client up; the
# CPU figure is what separates the servers.
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

size_mib=${BENCH_MIB:-2048}
rounds=${BENCH_ROUNDS:-5}

bench_init "$@"

bench_make_work dl
echo "writing ${size_mib} MiB of random data ..." >&2
bench_outbox_file bench.bin "$((size_mib * 1024 * 1024))"
# Both servers read the same inode from the page cache.
cat "$file" >/dev/null

# sendfile as the reference for zero-copy.
bench_nginx_conf "" 64 "  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $outbox;
  }"

bench_start_flitz
bench_start_nginx

url_flitz="http://127.0.0.1:$flitz_port/outbox/bench.bin"
url_nginx="http://127.0.0.1:$nginx_port/bench.bin"

declare -A secs cpu
for r in $(seq "$rounds"); do
  for who in flitz nginx; do
    pid_var=${who}_pid
    pid=${!pid_var}
    url_var=url_$who
    c0=$(cpu_ticks "$pid")
    read -r code got t < <(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' "${!url_var}")
    c1=$(cpu_ticks "$pid")
    [[ $code == 200 && $got == "$bytes" ]] || { echo "$who answered $code with $got of $bytes bytes" >&2; exit 1; }
    secs[$who]+="$t "
    cpu[$who]+="$((c1 - c0)) "
    printf 'round %d %-6s %8.1f MB/s  %6.3f CPU s/GiB\n' "$r" "$who" \
      "$(mb_per_s "$bytes" "$t")" "$(cpu_s_per_gib "$((c1 - c0))" "$bytes")"
  done
done

# Throughput: median over the rounds. CPU: total ticks over total bytes, since
# one round costs only a few clock ticks and a median of those is coarse.
summary() {
  local who=$1 t c
  t=$(echo "${secs[$who]}" | median)
  c=$(echo "${cpu[$who]}" | total)
  awk -v b="$bytes" -v t="$t" -v c="$c" -v k="$ticks" -v n="$rounds" -v who="$who" 'BEGIN {
    printf "%-6s %8.1f MB/s  %6.3f CPU s/GiB\n", who, b / t / 1e6, c / k / (n * b / 1073741824) }'
}
echo
echo "$rounds rounds, $size_mib MiB (MB/s: median; CPU: all rounds together):"
f=$(summary flitz)
n=$(summary nginx)
echo "$f"
echo "$n"
bench_ratio "$f" "$n" throughput "CPU per GiB"
echo "targets: throughput >= 0.95, CPU per GiB <= 1.10"
