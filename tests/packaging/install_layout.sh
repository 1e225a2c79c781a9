#!/usr/bin/env bash
# Installs the build with cmake --install into a staging directory under a
# prefix other than /usr and checks that every file lands below that prefix
# where it belongs: an absolute install destination would escape it (and
# break the relocation CPack relies on).
#
# Usage: install_layout.sh PACKAGE_ENV CMAKE BUILD_DIR SCRATCH SOURCE_DIR
set -euo pipefail

env_file=$1 cmake=$2 build=$3 scratch=$4 source=$5
prefix=/opt/ucodepush-layout

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ -f "$env_file" ] || fail "$env_file is missing: configure the build with the packaging rules"
# shellcheck disable=SC1090
source "$env_file"
completion_dir=$UCODEPUSH_BASH_COMPLETION_DIR

rm -rf "$scratch"
mkdir -p "$scratch/stage"
DESTDIR=$scratch/stage "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

expected=(
  sbin/ucodepush
  sbin/ucodepush-cfs
  share/man/man8/ucodepush.8.gz
  share/man/man8/ucodepush-cfs.8.gz
  "$completion_dir/ucodepush"
  "$completion_dir/ucodepush-cfs"
  share/doc/ucodepush/copyright
  share/doc/ucodepush/changelog.Debian.gz
  share/doc/ucodepush/EULA.txt
  share/doc/ucodepush/LGPL-3.txt
  share/doc/ucodepush/user-guide.md
  share/doc/ucodepush/report.md
  share/doc/ucodepush/report.schema.json
)
(cd "$scratch/stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$scratch/files"
for f in "${expected[@]}"; do
  grep -qxF "${prefix#/}/$f" "$scratch/files" || fail "not installed: $prefix/$f"
done
while read -r f; do
  case $f in
    "${prefix#/}"/share/doc/ucodepush/examples/ansible/*) continue ;;
  esac
  printf "${prefix#/}/%s\n" "${expected[@]}" | grep -qxF "$f" ||
    fail "unexpected file installed: /$f"
done <"$scratch/files"

# The programs are installed executable and the texts are not.
for f in "${expected[@]}"; do
  path=$scratch/stage$prefix/$f
  case $f in
    sbin/*) [ -x "$path" ] || fail "$f is not executable" ;;
    *) [ ! -x "$path" ] || fail "$f is executable" ;;
  esac
done
# The licence texts are the ones the program prints with -l.
cmp -s "$scratch/stage$prefix/share/doc/ucodepush/EULA.txt" "$source/resources/EULA.txt" ||
  fail "installed EULA.txt differs from the resource"

echo "install layout OK under $prefix"
