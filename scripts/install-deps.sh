#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but only
# those that are missing, so repeated calls cost one dpkg query.
#   scripts/install-deps.sh build   - compiler and libraries (make build / make run)
#   scripts/install-deps.sh package - build set plus dpkg's tools (make package)
#   scripts/install-deps.sh test    - package set plus every tool the test suites use
set -euo pipefail

# The one place where the releases differ. Debian 12's default Boost
# (libboost-dev) is 1.74, older than Beast and URL as we use them, so it gets
# its 1.81 packages by name; from Debian 13 on, the default Boost is new
# enough and Boost.URL is a compiled library of its own (libboost-url-dev).
# The name comes from os-release, so derivatives that say which Debian they
# follow (VERSION_CODENAME or DEBIAN_CODENAME) are covered too.
release=unknown
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  release=$(. /etc/os-release && echo "${DEBIAN_CODENAME:-${VERSION_CODENAME:-unknown}}")
fi
case "$release" in
  bookworm) boost_pkgs=(libboost1.81-dev) ;;
  *) boost_pkgs=(libboost-dev libboost-url-dev) ;;
esac

build_pkgs=(
  build-essential cmake pkg-config ccache
  "${boost_pkgs[@]}" libqrencode-dev libpng-dev zlib1g-dev
  libayatana-appindicator3-dev libgtk-3-dev
  # GLib's D-Bus client for the firewalld check (comes with GTK anyway).
  libglib2.0-dev
  libgtest-dev googletest
)
# CPack reads the library dependencies with dpkg-shlibdeps (dpkg-dev) and
# finds the binaries to strip and scan with file(1). Nothing else: a user
# who wants the .deb needs neither browsers nor lintian.
package_pkgs=(dpkg-dev file)
test_pkgs=(
  python3 python3-pytest python3-requests python3-zeroconf python3-dnspython
  iproute2 util-linux procps curl strace
  lintian desktop-file-utils appstream man-db
  avahi-daemon avahi-utils dbus dbus-bin tcpdump
  zbar-tools python3-gi
  # The notification test reads the clipboard through GTK, as an application pasting would.
  gir1.2-gtk-3.0
  # xmllint checks the packaged firewalld service definition.
  libxml2-utils
  # The browser tests' three engines: chromium (Blink), firefox-esr (Gecko,
  # spoken to over WebDriver BiDi) and WebKitGTK's MiniBrowser behind
  # WebKitWebDriver, which has no headless mode and runs under Xvfb.
  chromium firefox-esr webkit2gtk-driver xvfb xauth
)

set_name="${1:-build}"
case "$set_name" in
  build | package | test) ;;
  *) echo "usage: $0 [build|package|test]" >&2; exit 2 ;;
esac

want=("${build_pkgs[@]}")
[[ "$set_name" == build ]] || want+=("${package_pkgs[@]}")
if [[ "$set_name" == test ]]; then
  want+=("${test_pkgs[@]}")
  # Debian's own nodejs (18 on Debian 12, 20 on Debian 13) is enough: the
  # npm packages of the browser tests are pinned to versions that run on both. Machines that already carry
  # a Node.js of their own (with npm inside) keep it: Debian's npm package
  # conflicts with it, so only a machine without node gets Debian's.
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

# The drivers of the browser tests are the only pieces that do not come
# from Debian; tests/browser/run.sh installs them the same way when missing.
if [[ "$set_name" == test ]]; then
  "$(cd "$(dirname "$0")/.." && pwd)/tests/browser/npm-modules.sh"
fi
