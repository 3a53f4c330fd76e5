#!/bin/sh
# SPDX-License-Identifier: MIT
# Stands in for the bible program in tests: "-f REF" prints the fixture's
# line for REF in the program's format, or, like the real one when it does
# not know a verse, the first line of the fixture.
fixture="$(dirname "$0")/bible_fixture.txt"
[ "$1" = "-f" ] || exit 2
want=$(printf '%s' "$2" | tr -d ' ')
line=$(grep -m1 "^$want " "$fixture") || line=$(head -1 "$fixture")
printf '%s\n' "$line"
