#!/usr/bin/env bash
# The scripts' one build: installs what is missing, configures and builds the default preset.
#
#   scripts/build.sh [--setup-if-changed]
#
# --setup-if-changed skips the set-up check when the package list and the lock files are as they
# were at the last set-up of this checkout (a quicker start for run.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

stamp=build/.setup-done
inputs() { cat scripts/packages.txt deps/sqlite/package-lock.json ui/package-lock.json; }
if [ "${1:-}" = --setup-if-changed ] && [ -f "$stamp" ] && [ -d ui/node_modules ] &&
  [ "$(inputs | sha256sum)" = "$(cat "$stamp")" ]; then
  :
else
  scripts/setup.sh
  mkdir -p build
  inputs | sha256sum >"$stamp"
fi
cmake --preset default >/dev/null
cmake --build --preset default
