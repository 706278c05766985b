#!/usr/bin/env bash
# Per-query cost of the socket-owner check of local routes (see README.md).
# Builds bench/peer_owner.cpp with the program's two source files of the
# check, optimised, and runs it in a private network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${FLITZBOX_IN_NETNS:-}" != 1 ]]; then
  exec "$root/tests/in-netns.sh" "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -I"$root/src" "$root/bench/peer_owner.cpp" "$root/src/core/socket_owner.cpp" \
  "$root/src/core/sock_diag.cpp" -o "$work/peer_owner" -pthread
"$work/peer_owner"
