#!/usr/bin/env bash
# The page's suites: the type check, the import checks (no circles; other subjects only through
# their index.ts), the unit tests in jsdom, then the production build driven in Debian's chromium
# (the suites that need the product server run it from the default build's tolvy-server).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
npm run --silent check
npm run --silent lint
npm test --silent
# A private build: the CMake builds of other build folders may be running meanwhile.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
node node_modules/vite/bin/vite.js build --logLevel warn --bypass-lock --outDir "$out" --emptyOutDir
TOLVY_PAGE_DIR="$out" npm run --silent test:browser
