# Shared by the benchmark scripts (sourced, not run). Expects $root, and
# fills in or uses $nginx, $bin, $work, $flitz_pid and $nginx_pid.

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
  rm -rf "$work"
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
