#!/usr/bin/env bash
# Runs the browser test of the web debug page: installs playwright-core from
# the lock file (npm ci) into BUILD_DIR/web-test, then drives build/zeld's
# page in Debian's chromium. Usage: tests/web/run.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
work="$build/web-test"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
export ZELD_BIN="${ZELD_BIN:-$build/zeld}"
export ZELD_SCREENSHOT_DIR="${ZELD_SCREENSHOT_DIR:-$build/web-screenshots}"
NODE_PATH="$work/node_modules" exec node "$here/browser_test.js"
