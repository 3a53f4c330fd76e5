#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The include lines of every source keep to the layers of README.md's layout
# table: a file in FOLDER/ includes headers of FOLDER/ and of the folders in
# its row's "includes" column only ("any" for tests, benchmarks and fuzz
# targets). A folder holding sources must have a row, and only screen/
# includes the ncurses headers. Every file call goes through the platform
# layer, so that the fault seam reaches it: outside platform/ no source
# calls the system or the C++ library to open, look at, list, name, remove
# or sync a file. Exits 1 naming each line outside these rules.
# Usage: tests/layers.sh SOURCE_DIR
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
# The screen layer is the only code that talks to ncurses.
while IFS=: read -r file line text; do
  case $file in screen/*) continue ;; esac
  echo "$file:$line: $text (only screen/ talks to ncurses)"
  fail=1
done < <(sources '*.cpp' '*.h' | xargs -r grep -nE '^#include <(n?curses|term)\.h>' /dev/null)
# File calls outside the platform layer. Tests, benchmarks and fuzz targets
# lay out and damage files themselves; the sources named here still open
# their files directly and are to move behind platform functions.
file_calls_allowed=" tools/vu_diz/output.cpp tools/vu_diz/options.cpp "
calls='open|openat|creat|stat|lstat|fstat|fstatat|statx|access|faccessat|opendir|fdopendir|readdir|closedir'
calls+='|chdir|fchdir|mkdir|mkdirat|mkdtemp|mkstemp|rmdir|unlink|unlinkat|rename|renameat|link|linkat|symlink'
calls+='|readlink|realpath|getcwd|truncate|ftruncate|fsync|fdatasync|dup|dup2|dup3|fopen|freopen|fdopen'
calls+='|tmpfile|remove|pread|pwrite|flock|mmap|mkfifo|mknod|chmod|fchmod|fchmodat|chown|fchown|lchown'
calls+='|utimensat|futimens|fallocate|posix_fallocate|copy_file_range|scandir|nftw'
# A call by its own name (not a member's, not a longer name's), the C++
# library's file parts, or the headers that bring them; comment lines aside.
pattern="(^|[^.>[:alnum:]_])(::)?($calls)[[:space:]]*\\(|std::filesystem|#include <(filesystem|fstream|dirent\\.h)>"
while IFS=: read -r file line text; do
  case $file in platform/* | tests/* | bench/* | fuzz/*) continue ;; esac
  case $file_calls_allowed in *" $file "*) continue ;; esac
  case $text in [[:space:]]*//* | //*) continue ;; esac
  echo "$file:$line: $text (file calls go through platform/)"
  fail=1
done < <(sources '*.cpp' '*.h' '*.cpp.in' | xargs -r grep -nE "$pattern" /dev/null)
[ "$fail" = 0 ] && echo "include lines: every one within the layers of README.md; file calls: all through platform/"
exit "$fail"
