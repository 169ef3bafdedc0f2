#!/usr/bin/env bash
# The page's suites: the type check, then the unit tests in jsdom.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
npm run --silent check
npm test --silent
