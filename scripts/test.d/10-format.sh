#!/usr/bin/env bash
# The tree's formatting: clang-format (the root .clang-format) on the C++ sources, prettier (ui's
# configuration) on the page. Fails with the files that differ and the command that fixes them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

status=0
mapfile -t sources < <(git ls-files '*.cc' '*.h')
unformatted=()
for file in "${sources[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format: these C++ files differ from clang-format's layout:"
  printf '  %s\n' "${unformatted[@]}"
  echo "format: fix them with: clang-format -i ${unformatted[*]}"
  status=1
fi

cd ui
if ! page=$(node node_modules/prettier/bin/prettier.cjs --list-different . 2>&1); then
  echo "format: these page files differ from prettier's layout:"
  printf '%s\n' "$page" | sed 's/^/  ui\//'
  echo "format: fix them with: (cd ui && npx prettier --write .)"
  status=1
fi
[ $status -eq 0 ] && echo "format: clang-format and prettier agree with every file"
exit $status
