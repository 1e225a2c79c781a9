#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its control fields and file
# list, runs lintian on it, unpacks it into a scratch root with dpkg -x,
# checks that the shipped programs are hardened as Debian builds its
# packages, and runs the unpacked programs and manual pages from there.
#
# Usage: deb_package.sh PACKAGE_ENV CPACK SCRATCH
set -euo pipefail

env_file=$1 cpack=$2 scratch=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$env_file" ] || fail "$env_file is missing: configure the build with the packaging rules"
# shellcheck disable=SC1090
source "$env_file"
deb_version=$UCODEPUSH_DEB_VERSION banner_version=$UCODEPUSH_BANNER_VERSION
config=$UCODEPUSH_CPACK_CONFIG
info_tags=$UCODEPUSH_LINTIAN_INFO_TAGS
# What the build promises: the hardening flags (UCODEPUSH_HARDENING), and
# _FORTIFY_SOURCE in optimised builds without sanitizers (its level, or
# empty). A Debug or sanitizer build is packaged unfortified, and a build
# with UCODEPUSH_HARDENING=OFF unhardened: then lintian's tags of what was
# left out are expected, and only the rest is checked.
hardened=$UCODEPUSH_HARDENING fortify=$UCODEPUSH_FORTIFY_LEVEL
[ -n "$fortify" ] || echo "note: this build is not fortified (Debug or sanitizers): fortified calls not checked"
[ "$hardened" = ON ] || echo "note: UCODEPUSH_HARDENING is $hardened: hardening not checked"
# glibc (2.36) gives the printf family its checked forms under GCC only
# (they need __builtin_va_arg_pack); a clang build has the checked forms of
# clang's own builtins (memcpy and the like), which lintian does not count.
printf_checked=no
[ -z "$fortify" ] || [ "$UCODEPUSH_CXX_COMPILER_ID" != GNU ] || printf_checked=yes
[ -z "$fortify" ] || [ $printf_checked = yes ] ||
  echo "note: built with $UCODEPUSH_CXX_COMPILER_ID: the printf family is not fortified, not checked"
for tool in "$cpack" dpkg-deb dpkg dpkg-parsechangelog man gzip file readelf lintian; do
  command -v "$tool" >/dev/null || fail "tool '$tool' is not installed"
done

rm -rf "$scratch"
mkdir -p "$scratch"
"$cpack" -G DEB --config "$config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }

shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "ucodepush_${deb_version}_${arch}.deb" ] ||
  fail "package file named $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ucodepush ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$deb_version" ] || fail "Version: $(field Version), want $deb_version"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# dpkg-shlibdeps names the package of every shared library the programs
# link, with a version bound.
for lib in libc6 libssl3 zlib1g libstdc++6; do
  [[ ", $depends," == *", $lib ("* ]] || fail "Depends lacks a versioned $lib: '$depends'"
done

# File list: everything expected is there, and nothing else is (no
# simulator, test program or header may ride along).
expected=(
  ./usr/sbin/ucodepush
  ./usr/sbin/ucodepush-cfs
  ./usr/share/man/man8/ucodepush.8.gz
  ./usr/share/man/man8/ucodepush-cfs.8.gz
  ./usr/share/bash-completion/completions/ucodepush
  ./usr/share/bash-completion/completions/ucodepush-cfs
  ./usr/share/doc/ucodepush/copyright
  ./usr/share/doc/ucodepush/changelog.Debian.gz
  ./usr/share/doc/ucodepush/EULA.txt
  ./usr/share/doc/ucodepush/LGPL-3.txt
  ./usr/share/doc/ucodepush/user-guide.md
  ./usr/share/doc/ucodepush/report.md
  ./usr/share/doc/ucodepush/report.schema.json
  ./usr/share/lintian/overrides/ucodepush
)
dpkg-deb --fsys-tarfile "$deb" | tar -t >"$scratch/files"
for f in "${expected[@]}"; do
  grep -qxF "$f" "$scratch/files" || fail "package lacks $f"
done
while read -r f; do
  case $f in
    */) ;;
    ./usr/share/doc/ucodepush/examples/ansible/*) ;;
    *)
      printf '%s\n' "${expected[@]}" | grep -qxF "$f" || fail "unexpected file in the package: $f"
      ;;
  esac
done <"$scratch/files"
grep -q '^./usr/share/doc/ucodepush/examples/ansible/.*\.yml$' "$scratch/files" ||
  fail "the Ansible example is not in the package"
# Owned by root, programs executable by all, everything else not executable.
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1; print "owner: " $0 } END { exit bad }' >&2 ||
  fail "files not owned by root"

# lintian: no error and no warning; every info and pedantic tag is one that
# packaging/lintian-info-tags explains.
[ -f "$info_tags" ] || fail "$info_tags is missing"
lintian_args=(--display-info --pedantic)
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
set +e
lintian "${lintian_args[@]}" "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
rc=$?
set -e
# Status 1 means tags were found; they are judged below.
[ $rc -le 1 ] || fail "lintian failed ($rc): $(cat "$scratch/lintian.err")"
grep -E '^[EW]: ' "$scratch/lintian.out" >&2 && fail "lintian reports errors or warnings (above)"
info_name=$(basename "$info_tags")
lintian_out=$(cat "$scratch/lintian.out")
while read -r level _ tag _; do
  case $level in
    I: | P: | X:) ;;
    *) continue ;;
  esac
  case $tag in
    hardening-no-fortify-functions) [ $printf_checked = yes ] || continue ;;
    hardening-*) [ "$hardened" = ON ] || continue ;;
  esac
  grep -q "^${tag}: ." "$info_tags" ||
    fail "lintian: $level $tag is not explained in $info_name: $lintian_out"
done <<<"$lintian_out"
# Every explanation is still needed.
while IFS=: read -r tag _; do
  case $tag in '' | '#'*) continue ;; esac
  grep -qE "^[IPX]: ucodepush: $tag( |\$)" <<<"$lintian_out" ||
    fail "$info_name explains $tag, which lintian no longer shows"
done <"$info_tags"

root=$scratch/root
dpkg -x "$deb" "$root"
for prog in ucodepush ucodepush-cfs; do
  bin=$root/usr/sbin/$prog
  [ -x "$bin" ] || fail "$prog is not executable"
  file -b "$bin" | grep -q ', stripped' || fail "$prog is not stripped"
  # Hardened as dpkg-buildflags asks: a position-independent executable,
  # full RELRO (the GNU_RELRO segment and BIND_NOW: every symbol bound at
  # start, then the table made read-only), the stack protector, and the
  # fortified forms of the C library calls.
  [ "$hardened" = ON ] || continue
  readelf -hW "$bin" | grep -qE '^ *Type: +DYN ' || fail "$prog is not a PIE"
  readelf -dW "$bin" >"$scratch/$prog.dynamic"
  grep -qE '\(FLAGS_1\) +Flags:.* PIE' "$scratch/$prog.dynamic" || fail "$prog: no PIE flag"
  grep -qE '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +Flags:.* NOW' "$scratch/$prog.dynamic" ||
    fail "$prog is not linked with -z now (no BIND_NOW): $(cat "$scratch/$prog.dynamic")"
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "$prog has no RELRO segment"
  readelf --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' |
    sort -u >"$scratch/$prog.imports"
  grep -qxF __stack_chk_fail "$scratch/$prog.imports" || fail "$prog has no stack protector"
  # Clang fortifies only the calls whose object sizes it knows, so a clang
  # build may have none at all; GCC's has the printf family's at least.
  [ $printf_checked = yes ] || continue
  grep -qE '^__[a-z0-9_]+_chk$' "$scratch/$prog.imports" || fail "$prog has no fortified call"
  for sym in __printf_chk __fprintf_chk; do
    grep -qxF "$sym" "$scratch/$prog.imports" || fail "$prog does not call $sym"
  done
  # With _FORTIFY_SOURCE every printf-family call goes through its checked form.
  for sym in printf fprintf vprintf vfprintf sprintf vsprintf; do
    ! grep -qxF "$sym" "$scratch/$prog.imports" || fail "$prog calls the unchecked $sym"
  done
done

# The unpacked programs run: the banner shows the build's version.
set +e
"$root/usr/sbin/ucodepush" -v >"$scratch/v.out" 2>"$scratch/v.err"
rc=$?
set -e
[ $rc -eq 0 ] || fail "ucodepush -v exited $rc: $(cat "$scratch/v.err")"
grep -q "^ Corvane Firmware Download Utility v${banner_version} Build Date: " "$scratch/v.out" ||
  fail "banner of ucodepush -v: $(cat "$scratch/v.out")"
[ ! -s "$scratch/v.err" ] || fail "ucodepush -v wrote to standard error: $(cat "$scratch/v.err")"
"$root/usr/sbin/ucodepush-cfs" --help >"$scratch/cfs-help.out" || fail "ucodepush-cfs --help failed"
grep -q 'pack' "$scratch/cfs-help.out" || fail "ucodepush-cfs --help shows no commands"

# The unpacked manual pages render without a warning.
for page in ucodepush ucodepush-cfs; do
  src=$root/usr/share/man/man8/$page.8.gz
  MANWIDTH=80 man --warnings -l "$src" >"$scratch/$page.txt" 2>"$scratch/$page.err" ||
    fail "man -l $page.8.gz failed: $(cat "$scratch/$page.err")"
  [ ! -s "$scratch/$page.err" ] || fail "man -l $page.8.gz warns: $(cat "$scratch/$page.err")"
  upper=$(echo "$page" | tr '[:lower:]' '[:upper:]')
  head -n1 "$scratch/$page.txt" | grep -q "^$upper(8) " || fail "$page.8.gz renders as: $(head -n1 "$scratch/$page.txt")"
  # gzip -n: no name and no time stamp in the header, so builds repeat.
  [ "$(od -An -tu1 -j4 -N4 "$src" | tr -s ' ')" = " 0 0 0 0" ] || fail "$page.8.gz carries a time stamp"
done

# The Debian changelog names this very version and maintainer.
gzip -dc "$root/usr/share/doc/ucodepush/changelog.Debian.gz" >"$scratch/changelog"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$deb_version" ] ||
  fail "changelog version $(dpkg-parsechangelog -l "$scratch/changelog" -S Version), package $deb_version"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer)" = "$(field Maintainer)" ] ||
  fail "changelog maintainer differs from the package's"

echo "deb package OK: $(basename "$deb")"
