#!/usr/bin/env bash
# Installs the browser tests' npm packages exactly as package-lock.json pins
# them, when node_modules is missing or was installed from another lock file
# (an older checkout's node_modules would otherwise stay in use).
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.installed-from-package-lock.json
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
