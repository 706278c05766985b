#!/usr/bin/env bash
# The fresh-machine check of the Debian package: install the .deb that
# `make package` left in BUILD with apt (which pulls in its dependencies),
# then run the command of the installed menu entry in a private network
# namespace until it answers GET /api/info, and end it with SIGTERM.
# Needs root, apt, curl and iproute2 (all there after `make package`).
#   tests/install/apt-install-check.sh [BUILD]
set -euo pipefail
build=${1:-build}
debs=("$build"/flitzbox_*_*.deb)
[[ -f "${debs[0]}" ]] || { echo "no package in $build; run make package first" >&2; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$(realpath "${debs[0]}")"

entry=/usr/share/applications/de.flitzbox.Flitzbox.desktop
command=$(sed -n 's/^Exec=//p' "$entry")
echo "menu entry runs: $command"

# The program announces itself by multicast: never on this namespace's network.
exec unshare --net env COMMAND="$command" bash -c '
  set -euo pipefail
  ip link set lo up
  home=$(mktemp -d)
  mkdir -p "$home/Downloads"
  HOME=$home FLITZBOX_LEISE=1 $COMMAND > "$home/log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    if info=$(curl -fsS --max-time 2 http://127.0.0.1:5757/api/info 2>/dev/null); then break; fi
    kill -0 "$pid" 2>/dev/null || { cat "$home/log"; echo "program ended early" >&2; exit 1; }
    sleep 0.1
  done
  echo "GET /api/info: ${info:-no answer}"
  kill -TERM "$pid"
  status=0; wait "$pid" || status=$?
  cat "$home/log"
  [[ "${info:-}" == *"\"app\":\"flitzbox\""* && $status -eq 0 ]]
'
