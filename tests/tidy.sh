#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over our own sources, with the checks of .clang-tidy as errors.
# Usage: tests/tidy.sh BUILD_DIR SOURCE_DIR (the build's compile_commands.json).
set -uo pipefail
build=$1
src=$2
if ! command -v run-clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy is not installed (apt-get install clang-tidy); skipped"
  exit 77
fi
out=$(run-clang-tidy -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-unknown-warning-option \
  "$src/(common|platform|wal|btree|recmgr|verse|dbfiles|repair|screen|editor|tools|practice)/" 2>&1)
findings=$(printf '%s\n' "$out" | sed 's/\x1b\[[0-9;]*m//g' | grep -E '(warning|error): ' | sort -u)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  exit 1
fi
echo "clang-tidy: no findings"
