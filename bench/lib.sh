# Shared by the benchmark scripts (sourced, not run). Sets $root and the
# two ports ($nginx_port may be changed after sourcing), and fills in or
# uses $nginx, $bin, $work, $flitz_pid and $nginx_pid.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flitz_port=5757
nginx_port=8090

# The reference nginx: found on the system, or installed with apt-get when
# running as root. Installing needs the real network, so this must run
# before bench_enter_netns.
bench_find_nginx() {
  nginx=$(command -v nginx || true)
  [[ -z "$nginx" && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
  [[ -n "$nginx" ]] && return 0
  if [[ $(id -u) -eq 0 && "${FLITZBOX_IN_NETNS:-}" != 1 ]]; then
    echo "installing nginx (reference server) ..." >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >&2
    nginx=/usr/sbin/nginx
  else
    echo "needs nginx: sudo apt-get install --no-install-recommends nginx" >&2
    exit 1
  fi
}

# Re-runs the calling script inside a private network namespace: the
# program announces itself by multicast on every interface it sees.
bench_enter_netns() {
  if [[ "${FLITZBOX_IN_NETNS:-}" != 1 ]]; then
    exec "$root/tests/in-netns.sh" "$0" "$@"
  fi
}

# What every benchmark does first, with the script's own arguments: find
# nginx, move into a private network namespace, check curl and the binary.
bench_init() {
  bin=${FLITZBOX_BIN:-$root/build/flitzbox}
  bench_find_nginx
  bench_enter_netns "$@"
  bench_require_tools
}

bench_require_tools() {
  command -v curl >/dev/null || { echo "needs curl: apt-get install curl" >&2; exit 1; }
  [[ -x "$bin" ]] || {
    echo "no binary at $bin; build it with" >&2
    echo "  make -C $root build" >&2
    exit 1
  }
}

bench_cleanup() {
  [[ -n "$flitz_pid" ]] && kill "$flitz_pid" 2>/dev/null && wait "$flitz_pid" 2>/dev/null
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n "${BENCH_KEEP:-}" ]] && cp "$work/flitzbox.log" "$BENCH_KEEP" 2>/dev/null; rm -rf "$work"
}

# Makes $work ($1 names it), removed on exit together with both servers.
bench_make_work() {
  work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/flitz-bench-$1.XXXXXX")
  flitz_pid= nginx_pid=
  trap bench_cleanup EXIT
  mkdir -p "$work"/{home,config,cache,nginx-tmp}
}

# Writes $work/nginx.conf: one process like flitzbox, every temp path in
# $work. $1: extra lines of the main context, $2: worker_connections,
# $3: the lines of the http block that differ per benchmark.
bench_nginx_conf() {
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
$1
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $2; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
$3
}
CONF
}

# A file of $2 bytes of random data named $1 in the program's outbox
# ($outbox); sets $file and $bytes.
bench_outbox_file() {
  outbox="$work/cache/Flitzbox"
  mkdir -p "$outbox"
  file="$outbox/$1"
  head -c "$2" /dev/urandom >"$file"
  bytes=$(stat -c %s "$file")
}

# The ratio line of two summary lines "<who> <figure> <unit> <cpu> ...":
# $1 and $2 the lines, $3 what the first figure is called, $4 the second.
bench_ratio() {
  awk -v f="$1" -v n="$2" -v first="$3" -v second="$4" 'BEGIN {
    split(f, a, " +"); split(n, b, " +")
    printf "ratio flitz/nginx: %s %.2f  %s %.2f\n", first, a[2] / b[2], second, (b[4] > 0 ? a[4] / b[4] : 0) }'
}

# The program with its home, configuration and cache inside $work.
bench_start_flitz() {
  env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    FLITZBOX_LEISE=1 "$bin" >/dev/null 2>>"$work/flitzbox.log" &
  flitz_pid=$!
  wait_port "$flitz_port"
}

bench_start_nginx() {
  "$nginx" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" >/dev/null &
  nginx_pid=$!
  wait_port "$nginx_port"
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# utime + stime in clock ticks, all threads of the process (proc(5)).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
ticks=$(getconf CLK_TCK)

# MB/s for $1 bytes in $2 seconds; CPU seconds per GiB for $1 clock ticks
# spent on $2 bytes.
mb_per_s() { awk -v b="$1" -v t="$2" 'BEGIN { print b / t / 1e6 }'; }
cpu_s_per_gib() { awk -v c="$1" -v k="$ticks" -v b="$2" 'BEGIN { print c / k / (b / 1073741824) }'; }

# Median and sum of the space-separated figures on stdin.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
total() { tr ' ' '\n' | awk '{ s += $1 } END { print s }'; }
