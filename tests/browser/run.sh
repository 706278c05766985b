#!/usr/bin/env bash
# Runs every *.test.mjs here with node's test runner against the real
# program (FLITZBOX_BIN, default build/flitzbox) and Debian's headless
# chromium. Use it through tests/in-netns.sh (as `make browser` does): the
# program must not announce itself on the machine's real network.
#   tests/in-netns.sh tests/browser/run.sh [test files...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$here"

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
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
# one after another.
exec node --test --test-concurrency=1 "${files[@]}"
