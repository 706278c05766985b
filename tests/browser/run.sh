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
# one after another, each in a node of its own (Node 18's test runner has no
# --test-concurrency); engines one after another too.
failed=()
for engine in ${FLITZBOX_ENGINES:-chromium firefox webkit}; do
  echo "=== browser tests in $engine"
  display=()
  # WebKitGTK's MiniBrowser has no headless mode: it gets a virtual display.
  if [[ $engine == webkit ]]; then
    display=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp")
  fi
  for file in "${files[@]}"; do
    FLITZBOX_ENGINE=$engine "${display[@]}" node --test "$file" || failed+=("$engine:$file")
  done
done
if ((${#failed[@]})); then
  echo "browser tests failed: ${failed[*]}" >&2
  exit 1
fi
