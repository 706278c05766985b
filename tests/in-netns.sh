#!/usr/bin/env bash
# Runs a command inside a fresh, private network namespace with only the
# loopback interface up. The program announces itself by multicast on every
# interface; tests must never do that on the machine's real network.
set -euo pipefail
if [[ "${FLITZBOX_IN_NETNS:-}" == 1 ]]; then
  exec "$@"
fi
if [[ $(id -u) -eq 0 ]]; then
  unshare_args=(--net --mount --propagation private)
else
  unshare_args=(-r --net --mount --propagation private)
fi
exec unshare "${unshare_args[@]}" env FLITZBOX_IN_NETNS=1 bash -c '
  ip link set lo up
  # A private /run/netns lets tests create their own peer namespaces.
  mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns
  # /sys/class/net shows the namespace that mounted sysfs; a fresh mount
  # shows this one (interface kinds, carriers and bridge ports), as
  # `ip netns exec` does for the peers.
  mount -t sysfs sysfs /sys 2>/dev/null || true
  exec "$@"' in-netns "$@"
