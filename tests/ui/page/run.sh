#!/bin/sh
# Runs the page's browser tests (ctest's entry): installs playwright-core from the lock file into the build
# folder once per lock, then `node --test` on every *.test.js here, or on the files named as arguments,
# several files at a time.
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
# One Chromium serves every file, each file's pages in browser contexts of their own.
ends=$(mktemp -d)
node "$here/browser-server.js" >"$ends/ws" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$ends"' EXIT
while ! grep -q '^ws://' "$ends/ws" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Chromium did not start for the tests"
    exit 1
  fi
  sleep 0.1
done
ZARV_PAGE_BROWSER=$(head -n 1 "$ends/ws")
export ZARV_PAGE_BROWSER
# Each file has a home, daemon and bridge of its own, so several run at once (ZARV_PAGE_JOBS, 1 for
# one after another).
status=0
node --test --test-reporter=spec --test-concurrency="${ZARV_PAGE_JOBS:-4}" "$@" || status=$?
exit "$status"
