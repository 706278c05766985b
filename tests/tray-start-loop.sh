#!/usr/bin/env bash
# Starts the program with its tray N times (default 200) and fails on the
# first start that crashes: a check, run by hand, that the status item's
# start-up survives libayatana-appindicator's XEmbed fallback (no
# StatusNotifierWatcher runs here, so every start takes the fallback path).
# Slow (a few seconds per start); not part of `make test`.
#
#   tests/in-netns.sh xvfb-run -a dbus-run-session -- tests/tray-start-loop.sh [N] [BINARY]
#
# BINARY defaults to $FLITZBOX_BIN, else build-asan/flitzbox. Each start
# waits until the port is open (the menu is complete by then) and a little
# longer for the fallback icon, then sends SIGTERM and expects status 0 and
# no crash or sanitizer report in the output.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-200}
bin=${2:-${FLITZBOX_BIN:-$here/build-asan/flitzbox}}
if [[ "${FLITZBOX_IN_NETNS:-}" != 1 ]]; then
  echo "run inside tests/in-netns.sh: the program announces itself on every interface" >&2
  exit 2
fi
if [[ -z "${DISPLAY:-}" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  echo "run under xvfb-run -a dbus-run-session --" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1 FLITZBOX_LEISE=1 HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
unset XDG_RUNTIME_DIR
mkdir -p "$HOME/Downloads"

port_open() { (exec 3<>/dev/tcp/127.0.0.1/5757) 2>/dev/null; }

crashes=0
for ((i = 1; i <= runs; i++)); do
  "$bin" >"$work/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    port_open && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  # The fallback icon is made 100 ms after the item finds no watcher.
  sleep 0.4
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  pid=
  if [[ $status -ne 0 ]] || grep -Eq 'SEGV|Segmentation|AddressSanitizer|LeakSanitizer|runtime error' "$work/out.log"; then
    crashes=$((crashes + 1))
    echo "start $i: status $status" >&2
    cat "$work/out.log" >&2
    cp "$work/out.log" "${TMPDIR:-/tmp}/tray-start-$i.log" 2>/dev/null || true
  fi
  for _ in $(seq 100); do port_open || break; sleep 0.05; done
done
echo "tray-start-loop: $runs starts, $crashes failed"
[[ $crashes -eq 0 ]]
