#!/usr/bin/env bash
# The page's suites: the type check, the unit tests in jsdom, then the production build driven in
# Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
npm run --silent check
npm test --silent
# A private build: other build folders may be writing ui/dist meanwhile.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$out" --emptyOutDir
TOLVY_PAGE_DIR="$out" npm run --silent test:browser
