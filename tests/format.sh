#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C++ source and header of ours is as clang-format (.clang-format)
# lays it out. Usage: tests/format.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format is not installed (apt-get install clang-format); skipped"
  exit 77
fi
mapfile -t files < <(find common platform wal btree recmgr verse dbfiles repair screen editor practice tools tests bench fuzz \
  -path fuzz/corpus -prune -o -path fuzz/crashes -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
clang-format --dry-run -Werror "${files[@]}" || {
  echo "not formatted: run clang-format -i on the files above"
  exit 1
}
echo "clang-format: ${#files[@]} files as laid out"
