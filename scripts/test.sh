#!/usr/bin/env bash
# Builds everything and runs every test suite: the C++ suites through CTest, then each extra
# suite in scripts/test.d (the page's tests, end-to-end runs), in name order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/build.sh
status=0
ctest --preset default || status=1
for suite in scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== ${suite#scripts/test.d/}"
  bash "$suite" || status=1
done
exit $status
