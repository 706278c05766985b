#!/usr/bin/env bash
# Screenshot of the tray menu as an XEmbed tray host shows it, for a human to
# look at (not part of the suite; needs trayer and xdotool, which CI lacks).
#   tests/in-netns.sh xvfb-run -a -s "-screen 0 1024x600x24" dbus-run-session -- \
#     tests/blackbox/tray_screenshot.sh [BINARY] [OUT.png] [tooltip]
# With "tooltip" the pointer rests on "Flitzbox öffnen" so its tooltip shows.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build/flitzbox}
out=${2:-$here/tests/artifacts/tray-menu.png}
mode=${3:-menu}
mkdir -p "$(dirname "$out")"
home=$(mktemp -d)
trap 'kill ${pid:-} ${tray:-} 2>/dev/null; rm -rf "$home"' EXIT
export NO_AT_BRIDGE=1 FLITZBOX_LEISE=1 HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache

trayer --edge top --align right --widthtype request --height 28 --tint 0xdddddd \
  --transparent false --SetDockType true &
tray=$!
sleep 1
"$bin" &
pid=$!
for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/5757) 2>/dev/null && break; sleep 0.1; done
sleep 2
eval "$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --class trayer | tail -1)")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1.5
if [[ $mode == tooltip ]]; then
  xdotool mousemove $((X + WIDTH / 2 - 100)) $((Y + HEIGHT + 18))
else
  xdotool mousemove 200 400
fi
sleep 1
/usr/bin/python3 - "$out" <<'PY'
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
width = 420
Gdk.pixbuf_get_from_window(root, root.get_width() - width, 0, width, 140).savev(sys.argv[1], "png", [], [])
PY
echo "saved $out"
