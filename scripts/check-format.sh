#!/usr/bin/env bash
# Fails when a C or C++ file differs from what the committed .clang-format
# makes of it. Without arguments every tracked source file is checked (the
# tree is kept formatted, so that is also every changed file); with
# arguments, just those files.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
fi
((${#files[@]})) || exit 0
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted as .clang-format says"
