#!/usr/bin/env bash
# Upload benchmark: one large multipart upload to flitzbox against a WebDAV
# PUT of the same file to nginx, both on loopback, in alternating rounds;
# flitzbox also takes the same upload as a chunked body ("flitzc"), which
# should come within 20 % of its Content-Length upload. Prints throughput,
# server CPU seconds per GiB and peak RSS for each, and the ratios. Runs itself inside a private network namespace.
#
#   bench/upload.sh                   # 2 GiB, 3 rounds, build/flitzbox
#   BENCH_MIB=512 BENCH_ROUNDS=5 FLITZBOX_BIN=build/flitzbox bench/upload.sh
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

size_mib=${BENCH_MIB:-2048}
rounds=${BENCH_ROUNDS:-3}
nginx_port=8089

bench_init "$@"

# Everything on one file system next to the repo's build folders, so neither
# server's final rename turns into a copy.
bench_make_work up
mkdir -p "$work"/{config/Flitzbox,recv,dav}
src="$work/source.bin"
echo "writing ${size_mib} MiB of random data ..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$src"
bytes=$(stat -c %s "$src")

cat >"$work/config/Flitzbox/config.json" <<JSON
{"zielordner": "$work/recv", "ton": false, "geraetename": "bench", "autostart": false}
JSON

bench_nginx_conf "" 64 "  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/dav;
    location / {
      dav_methods PUT;
      dav_access user:rw group:r all:r;
    }
  }"

bench_start_flitz
bench_start_nginx

# Both uploads send "Expect:" empty so neither waits for a 100 Continue.
run_flitz() {
  curl -sS -o "$work/reply" -w '%{http_code} %{time_total}' -H 'Expect:' \
    -F "files=@$src;filename=bench.bin;type=application/octet-stream" \
    "http://127.0.0.1:$flitz_port/upload"
}
run_flitzc() {
  curl -sS -o "$work/reply" -w '%{http_code} %{time_total}' -H 'Expect:' \
    -H 'Transfer-Encoding: chunked' \
    -F "files=@$src;filename=bench.bin;type=application/octet-stream" \
    "http://127.0.0.1:$flitz_port/upload"
}
run_nginx() {
  curl -sS -o "$work/reply" -w '%{http_code} %{time_total}' -H 'Expect:' -T "$src" \
    "http://127.0.0.1:$nginx_port/bench.bin"
}

declare -A secs cpu
for r in $(seq "$rounds"); do
  for who in flitz flitzc nginx; do
    pid_var=${who%c}_pid
    pid=${!pid_var}
    sync
    c0=$(cpu_ticks "$pid")
    out=$("run_$who")
    read -r code t <<<"$out"
    c1=$(cpu_ticks "$pid")
    case "$who:$code" in
      flitz:200 | flitzc:200 | nginx:201 | nginx:204) ;;
      *) echo "$who answered $code: $(cat "$work/reply")" >&2; exit 1 ;;
    esac
    if [[ $who == flitz* ]]; then
      stored=$(stat -c %s "$work/recv/bench.bin")
    else
      stored=$(stat -c %s "$work/dav/bench.bin")
    fi
    [[ $stored == "$bytes" ]] || { echo "$who stored $stored of $bytes bytes" >&2; exit 1; }
    rm -f "$work/recv/bench.bin" "$work/dav/bench.bin"
    secs[$who]+="$t "
    cpu[$who]+="$(((c1 - c0))) "
    printf 'round %d %-6s %8.1f MB/s  %6.3f CPU s/GiB\n' "$r" "$who" \
      "$(mb_per_s "$bytes" "$t")" "$(cpu_s_per_gib "$((c1 - c0))" "$bytes")"
  done
done

# Medians over the rounds.
summary() {
  local who=$1 pid=$2
  local t c
  t=$(echo "${secs[$who]}" | median)
  c=$(echo "${cpu[$who]}" | median)
  awk -v b="$bytes" -v t="$t" -v c="$c" -v k="$ticks" -v hwm="$(peak_kib "$pid")" -v who="$who" 'BEGIN {
    printf "%-6s %8.1f MB/s  %6.3f CPU s/GiB  peak RSS %6.1f MiB\n", who, b / t / 1e6, c / k / (b / 1073741824), hwm / 1024 }'
}
echo
echo "median of $rounds rounds, $size_mib MiB:"
f=$(summary flitz "$flitz_pid")
fc=$(summary flitzc "$flitz_pid")
n=$(summary nginx "$nginx_pid")
echo "$f"
echo "$fc"
echo "$n"
awk -v f="$f" -v c="$fc" 'BEGIN {
  split(f, a, " +"); split(c, b, " +")
  printf "ratio chunked/Content-Length (flitzbox): throughput %.2f  CPU per GiB %.2f\n", b[2] / a[2], b[4] / a[4] }'
awk -v f="$f" -v n="$n" 'BEGIN {
  split(f, a, " +"); split(n, b, " +")
  printf "ratio flitz/nginx: throughput %.2f  CPU per GiB %.2f  peak RSS %.2f\n", a[2] / b[2], a[4] / b[4], a[9] / b[9] }'
echo "targets: throughput >= 1.00, CPU per GiB <= 1.00, flitzbox peak RSS <= 16 MiB; chunked throughput >= 0.80 of Content-Length"
