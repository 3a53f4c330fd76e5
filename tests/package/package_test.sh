#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with tools/package (dpkg-buildpackage; the tests
# are left out with nocheck, since this runs among them) and checks it with
# dpkg-deb: the files it installs, their owners and modes, its dependencies
# (exactly the shared libraries the programs link, nothing of the build),
# its licence, that the programs it holds run, and that lintian --pedantic
# finds nothing in the package or its source. With DERADU_PACKAGE_TWICE=1
# it builds a second time and compares the two .deb files byte for byte.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"

deb=$("$src/tools/package" | tail -n 1)
[ -f "$deb" ] || { echo "FAIL: tools/package gave no package (last line: $deb)"; exit 1; }
case "$deb" in "$src"/build/package/deradu_*.deb) ;; *) bad "the package is not under build/package: $deb" ;; esac
changes=${deb%.deb}.changes
[ -f "$changes" ] || bad "no .changes beside the package"

[ "$(dpkg-deb -f "$deb" Package)" = deradu ] || bad "package name"
version=$(sed -n 's/^#define DERADU_VERSION "\(.*\)"$/\1/p' "$src/common/version.h")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || bad "version $(dpkg-deb -f "$deb" Version), want $version"
dpkg-deb -f "$deb" Suggests | grep -qw bible-kjv || bad "bible-kjv is not suggested"

# Depends: each a shared library the programs need at run time, ncurses among them.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -q 'libncursesw6' || bad "no dependency on ncurses"
echo "$depends" | grep -q 'libc6' || bad "no dependency on libc6"
for d in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  case "$d" in
    libc6 | libgcc-s1 | libstdc++6 | libncursesw6 | libtinfo6 | libutf8proc2) ;;
    *) bad "unexpected dependency $d" ;;
  esac
done

listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/deradu ./usr/bin/vu_diz ./usr/bin/bt_dump \
  ./usr/share/man/man1/deradu.1.gz ./usr/share/man/man1/vu_diz.1.gz ./usr/share/man/man1/bt_dump.1.gz \
  ./usr/share/bash-completion/completions/vu_diz ./usr/share/doc/deradu/examples/kjv_sample.txt \
  ./usr/share/doc/deradu/copyright ./usr/share/doc/deradu/changelog.gz \
  ./usr/share/doc/deradu/vu_diz.md.gz ./usr/share/doc/deradu/FORMAT.md.gz; do
  echo "$listing" | awk '{print $6}' | grep -qxF "$f" || bad "missing $f"
done
echo "$listing" | awk '{print $6}' | grep -vx -e './' -e '\./usr/.*' && bad "files outside /usr"
echo "$listing" | awk '$2 != "root/root"' | grep . && bad "files not owned by root"
echo "$listing" | awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x"' | grep . && bad "programs not 0755"
echo "$listing" | awk '$1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--"' | grep . && bad "files not 0644"
echo "$listing" | grep -E 'test|bench|fuzz|\.a$|\.h$' && bad "build or test files in the package"

# The programs as installed run: a sample database is made and checks clean.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/vu_diz" --version | grep -qF "$version" || bad "vu_diz --version does not say $version"
"$root/usr/bin/vu_diz" sample "$root/db" >/dev/null || bad "vu_diz sample failed"
"$root/usr/bin/vu_diz" check "$root/db" >/dev/null || bad "vu_diz check of the sample failed"
"$root/usr/bin/bt_dump" "$root/db/qv_topic.idx" | grep -q 'page size 512' || bad "bt_dump does not read an index file"
zcat "$root/usr/share/man/man1/vu_diz.1.gz" | grep -q '^\.TH VU_DIZ' || bad "vu_diz.1.gz is not the manual page"
bash -n "$root/usr/share/bash-completion/completions/vu_diz" || bad "the completion is not valid bash"
# The licence: MIT (Expat, in Debian's words) for our files, the sample's
# King James text public domain.
copyright=$root/usr/share/doc/deradu/copyright
grep -qx 'License: Expat' "$copyright" || bad "the copyright file does not grant the MIT licence"
grep -q 'none-granted' "$copyright" && bad "the copyright file still says none-granted"
grep -q 'MIT License' "$src/LICENSE" || bad "LICENSE is not the MIT licence"

if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning,info,pedantic "$changes" 2>&1 | grep -v 'running with root privileges'
  [ "${PIPESTATUS[0]}" -eq 0 ] || bad "lintian --pedantic reports the tags above"
else
  bad "lintian is not installed (apt-get install lintian)"
fi

if [ "${DERADU_PACKAGE_TWICE:-0}" = 1 ]; then
  first=$root/first.deb
  cp "$deb" "$first"
  "$src/tools/package" >/dev/null || bad "the second build failed"
  cmp "$first" "$deb" || bad "two builds gave different packages"
fi
[ $fail -eq 0 ] && echo "package OK: $deb"
exit $fail
