#!/usr/bin/env bash
# The manual pages as built: they format without a single groff or man
# warning, and they document every option, command and exit status that the
# programs have.
#
# Usage: man_pages.sh PACKAGE_ENV UCODEPUSH_CFS SCRATCH
set -euo pipefail

env_file=$1 cfs_tool=$2 scratch=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$env_file" ] || fail "$env_file is missing: configure the build with the packaging rules"
# shellcheck disable=SC1090
source "$env_file"
man_dir=$UCODEPUSH_MAN_DIR
for tool in groff man; do
  command -v "$tool" >/dev/null || fail "tool '$tool' is not installed"
done
rm -rf "$scratch"
mkdir -p "$scratch"

for page in ucodepush ucodepush-cfs; do
  src=$man_dir/$page.8
  [ -f "$src" ] || fail "$src was not generated"
  ! grep -q '@[A-Z_]*@' "$src" || fail "$page.8 has an unreplaced @VARIABLE@"
  groff -man -ww -z "$src" 2>"$scratch/$page.groff" || fail "groff failed on $page.8"
  [ ! -s "$scratch/$page.groff" ] || fail "groff -ww warns on $page.8: $(cat "$scratch/$page.groff")"
  # Wide enough that no item tag wraps, so tags can be found by line.
  MANWIDTH=200 man --warnings -l "$src" >"$scratch/$page.txt" 2>"$scratch/$page.man" ||
    fail "man -l $page.8 failed"
  [ ! -s "$scratch/$page.man" ] || fail "man -l warns on $page.8: $(cat "$scratch/$page.man")"
done

# An item of a section: a tagged paragraph whose tag starts with $2.
has_item() {
  local page=$1 tag=$2
  grep -Eq "^ {7}$(printf '%s' "$tag" | sed 's/[][\.*^$+?(){}|]/\\&/g')( |$)" "$scratch/$page.txt"
}
section() {
  sed -n "/^$2\$/,/^[A-Z][A-Z ]*\$/p" "$scratch/$1.txt" | sed '$d'
}

# ucodepush: every option of the command line (short option string
# "c:d:e:f:ik:lm:ps:tvwu" and the long options, the fleet options among
# them) has its own item.
missing=()
for opt in -c -d -e -f -i -k -l -m -p -s -t -u -v -w --enum --enump --tmc --debug \
  --report --dry-run --defer --activate; do
  has_item ucodepush "$opt" || missing+=("$opt")
done
[ ${#missing[@]} -eq 0 ] || fail "ucodepush.8 has no item for: ${missing[*]}"
# ... and every exit status.
exit_section=$(section ucodepush 'EXIT STATUS')
for code in 0 1 2 3 4 5 6 7 64+N; do
  grep -Eq "^ {7}$(printf '%s' "$code" | sed 's/+/\\+/') " <<<"$exit_section" ||
    fail "EXIT STATUS of ucodepush.8 lacks $code"
done
for name in NAME SYNOPSIS DESCRIPTION OPTIONS LISTING PROGRESS 'RULES FILE' 'FLEET OPERATIONS' 'EXIT STATUS' \
  DIAGNOSTICS FILES NOTES EXAMPLES 'SEE ALSO'; do
  grep -qx "$name" "$scratch/ucodepush.txt" || fail "ucodepush.8 has no $name section"
done

# ucodepush-cfs: every command its own help text lists has an item, and so
# does every option of those commands.
[ -x "$cfs_tool" ] || fail "$cfs_tool is not built"
"$cfs_tool" --help >"$scratch/cfs-help.txt" || fail "ucodepush-cfs --help failed"
mapfile -t commands < <(sed -n 's/^  \([a-z][a-z]*\) .*/\1/p; s/^  \([a-z][a-z]*\)$/\1/p' "$scratch/cfs-help.txt")
[ ${#commands[@]} -ge 1 ] || fail "no commands found in ucodepush-cfs --help"
for c in "${commands[@]}"; do
  has_item ucodepush-cfs "$c" || fail "ucodepush-cfs.8 has no item for the command $c"
done
mapfile -t options < <(grep -o -- '--[a-z][a-z-]*' "$scratch/cfs-help.txt" | sort -u)
for o in "${options[@]}"; do
  grep -q -- "$o" "$scratch/ucodepush-cfs.txt" || fail "ucodepush-cfs.8 never mentions $o"
done
exit_section=$(section ucodepush-cfs 'EXIT STATUS')
for code in 0 1 2 4 5 6 7 8; do
  grep -Eq "^ {7}$code " <<<"$exit_section" || fail "EXIT STATUS of ucodepush-cfs.8 lacks $code"
done

echo "manual pages OK"
