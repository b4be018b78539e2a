#!/bin/sh
# Runs the page's browser tests (ctest's entry): installs playwright-core from the lock file into the build
# folder once per lock, then `node --test` on every *.test.js here, or on the files named as arguments.
# Without node the tests are skipped (exit 77) with a word why.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
: "${ZARV_TEST_BIN:?ZARV_TEST_BIN names the build folder}"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "skipped: node and npm are not installed"
  exit 77
fi
chromium=${ZARV_CHROMIUM:-/usr/lib/chromium/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: Chromium is not installed at $chromium (scripts/packages.txt lists chromium)"
  exit 77
fi
dir="$ZARV_TEST_BIN/ui-page-node"
mkdir -p "$dir"
(
  flock 9
  if ! cmp -s "$here/package-lock.json" "$dir/installed-lock.json" || [ ! -d "$dir/node_modules" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$dir/"
    npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error
    cp "$here/package-lock.json" "$dir/installed-lock.json"
  fi
) 9>"$dir/.lock"
export NODE_PATH="$dir/node_modules"
[ $# -gt 0 ] || set -- "$here"/*.test.js
exec node --test --test-reporter=spec --test-concurrency=1 "$@"
