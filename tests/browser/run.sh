#!/usr/bin/env bash
# Runs every *.test.mjs here with node's test runner against the real
# program (FLITZBOX_BIN, default build/flitzbox), once per browser engine:
# chromium, firefox (firefox-esr) and webkit (WebKitGTK, under Xvfb). Use it
# through tests/in-netns.sh (as `make browser` does): the program must not
# announce itself on the machine's real network.
#   tests/in-netns.sh tests/browser/run.sh [test files...]
#   FLITZBOX_ENGINES="firefox webkit" tests/in-netns.sh tests/browser/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$here"

./npm-modules.sh
# Chromium reads file names in the locale's encoding: under a bare C locale
# (a fresh minimal Debian has no LANG) "Über uns.pdf" is mangled before it
# is uploaded or saved. C.UTF-8 is on every Debian system.
export LC_ALL=C.UTF-8
export FLITZBOX_BIN=${FLITZBOX_BIN:-$root/build/flitzbox}
if [[ ! -x "$FLITZBOX_BIN" ]]; then
  echo "no program at $FLITZBOX_BIN; build it first (make build)" >&2
  exit 1
fi

if (($#)); then
  files=("$@")
else
  shopt -s nullglob
  files=(*.test.mjs)
fi
if ((${#files[@]} == 0)); then
  echo "no browser tests found" >&2
  exit 1
fi

# Every test file starts the program on the fixed port 5757, so files run
# one after another; engines too.
failed=()
for engine in ${FLITZBOX_ENGINES:-chromium firefox webkit}; do
  echo "=== browser tests in $engine"
  run=(node --test --test-concurrency=1 "${files[@]}")
  # WebKitGTK's MiniBrowser has no headless mode: it gets a virtual display.
  if [[ $engine == webkit ]]; then
    run=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "${run[@]}")
  fi
  FLITZBOX_ENGINE=$engine "${run[@]}" || failed+=("$engine")
done
if ((${#failed[@]})); then
  echo "browser tests failed in: ${failed[*]}" >&2
  exit 1
fi
