#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but only
# those that are missing, so repeated calls cost one dpkg query.
#   scripts/install-deps.sh build   - compiler and libraries (make build / make run)
#   scripts/install-deps.sh test    - build set plus every tool the test suites use
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libqrencode-dev libpng-dev zlib1g-dev
  libayatana-appindicator3-dev libgtk-3-dev
  libgtest-dev googletest
)
test_pkgs=(
  python3 python3-pytest python3-requests python3-zeroconf python3-dnspython
  iproute2 util-linux procps curl
  file lintian desktop-file-utils appstream man-db
  avahi-daemon avahi-utils dbus dbus-bin tcpdump
  zbar-tools chromium
  xvfb xauth python3-gi
)

want=("${build_pkgs[@]}")
if [[ "${1:-build}" == test ]]; then
  want+=("${test_pkgs[@]}")
  # Machines that already carry a Node.js of their own (with npm inside)
  # conflict with Debian's npm package; only a machine without node gets it.
  command -v node >/dev/null || want+=(nodejs)
  command -v npm >/dev/null || want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests drive Debian's chromium through playwright-core; the npm
# package is the only piece that does not come from Debian.
if [[ "${1:-build}" == test ]]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  if [[ -f "$here/tests/browser/package.json" && ! -d "$here/tests/browser/node_modules/playwright-core" ]]; then
    (cd "$here/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
