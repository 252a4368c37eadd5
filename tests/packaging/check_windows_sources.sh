#!/usr/bin/env bash
# Windows-only sources cannot be built here; the MinGW-w64 cross compiler at
# least checks that they are valid C++ against the Windows headers.
# Usage: check_windows_sources.sh INCLUDE_DIRS -- SOURCES...
set -euo pipefail
compiler=x86_64-w64-mingw32-g++
if ! command -v "$compiler" >/dev/null; then
  echo "skipped: $compiler is not installed (make deps installs g++-mingw-w64-x86-64-posix)"
  exit 77
fi
includes=()
while [ "$1" != "--" ]; do
  includes+=("-I$1")
  shift
done
shift
failed=0
for source in "$@"; do
  if "$compiler" -std=c++17 -fsyntax-only -Wall -Wextra -Werror "${includes[@]}" "$source"; then
    echo "ok: $source"
  else
    echo "FAIL: $source"
    failed=1
  fi
done
exit "$failed"
