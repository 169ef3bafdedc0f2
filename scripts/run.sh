#!/usr/bin/env bash
# Builds the program and runs it, with the product server on loopback and its SQLite default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

server_pid=
if [ -x build/default/server/tolvy-server ]; then
  build/default/server/tolvy-server &
  server_pid=$!
  # Whichever way this script ends, the server ends with it.
  trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
fi
build/default/src/tolvy "$@"
