#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The include lines of every source keep to the layers of README.md's layout
# table: a file in FOLDER/ includes headers of FOLDER/ and of the folders in
# its row's "includes" column only ("any" for tests, benchmarks and fuzz
# targets). A folder holding sources must have a row. Exits 1 naming each
# include line outside the table. Usage: tests/layers.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
# From the layout table's rows: "folder allowed..." per folder, "any" or
# "none" as the column says.
table=$(awk '
  /^## Layout/ { inside = 1; next }
  /^## / { inside = 0 }
  inside && /^\| `/ {
    n = split($0, col, "|")
    if (n < 5) next
    folders = col[2]; allowed = col[4]
    list = ""
    if (allowed ~ /^ *any *$/) list = " any"
    else while (match(allowed, /`[a-z_]+\/`/)) {
      list = list " " substr(allowed, RSTART + 1, RLENGTH - 3)
      allowed = substr(allowed, RSTART + RLENGTH)
    }
    while (match(folders, /`[a-z_]+\/`/)) {
      print substr(folders, RSTART + 1, RLENGTH - 3) list
      folders = substr(folders, RSTART + RLENGTH)
    }
  }' README.md)
if [ -z "$table" ]; then
  echo "README.md has no layout table (## Layout, rows | \`folder/\` | libraries | includes | ... |)"
  exit 1
fi
# Our sources: those git knows of (tracked, or new and not ignored), else
# every one below the folder.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@"
  else
    find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cpp.in' \) -print |
      sed 's#^\./##'
  fi
}
declare -A allowed
while read -r folder rest; do allowed[$folder]=" $folder $rest "; done <<<"$table"
fail=0
# Every top-level folder that holds C++ sources or headers.
for dir in $(sources '*.cpp' '*.h' '*.cpp.in' | cut -d/ -f1 | grep -v '\.' | sort -u); do
  if [ -z "${allowed[$dir]:-}" ]; then
    echo "$dir/ holds sources but has no row in README.md's layout table"
    fail=1
    continue
  fi
  case ${allowed[$dir]} in *" any "*) continue ;; esac
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$text")
    [ -d "$target" ] || continue  # a header beside the build's own, not a folder of ours
    case ${allowed[$dir]} in *" $target "*) continue ;; esac
    echo "$file:$line: $text (a $dir/ file may include only:${allowed[$dir]% })"
    fail=1
  done < <(sources '*.cpp' '*.h' '*.cpp.in' | grep "^$dir/" | xargs -r grep -nE '^#include "[a-z_]+/' /dev/null)
done
[ "$fail" = 0 ] && echo "include lines: every one within the layers of README.md"
exit "$fail"
