#!/usr/bin/env bash
# Loads the bash completions the way bash-completion does (by command name,
# from a completions directory) and checks what they offer for a table of
# command lines, in a scratch directory with known files and a stand-in
# device directory.
#
# Usage: completion.sh BASH_COMPLETION_SCRIPT COMPLETION_SOURCE_DIR SCRATCH
set -uo pipefail

framework=$1 source_dir=$2 scratch=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$framework" ] || fail "bash-completion is not installed (no '$framework')"

rm -rf "$scratch"
mkdir -p "$scratch/completions" "$scratch/dev" "$scratch/work/images" "$scratch/work/old.d"
cp "$source_dir/ucodepush" "$source_dir/ucodepush-cfs" "$scratch/completions/"
touch "$scratch/dev/sg0" "$scratch/dev/sg1" "$scratch/dev/sg10" "$scratch/dev/sda" "$scratch/dev/sgx"
touch "$scratch/work/fleet.cfs" "$scratch/work/rules.txt" "$scratch/work/KV04.lod"

# bash-completion looks in $BASH_COMPLETION_USER_DIR/completions first.
export BASH_COMPLETION_USER_DIR=$scratch
export UCODEPUSH_COMPLETION_DEV_DIR=$scratch/dev
# shellcheck disable=SC1090
source "$framework" || fail "could not load $framework"
cd "$scratch/work" || fail "no scratch directory"

for prog in ucodepush ucodepush-cfs; do
  __load_completion "$prog" || fail "bash-completion did not find a completion for $prog"
done
[[ $(complete -p ucodepush) == *"-F _ucodepush ucodepush" ]] || fail "ucodepush: $(complete -p ucodepush)"
[[ $(complete -p ucodepush-cfs) == *"-F _ucodepush_cfs ucodepush-cfs" ]] ||
  fail "ucodepush-cfs: $(complete -p ucodepush-cfs)"

failures=0
# check FUNCTION "EXPECTED WORDS" WORD...: completes the last word of the
# command line and compares the sorted offers with the expected ones.
check() {
  local func=$1 want=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$func"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  want=$(printf '%s\n' $want | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "FAIL: '${COMP_LINE}': got [$got], want [$want]" >&2
    failures=$((failures + 1))
  fi
}
d=$scratch/dev

# ucodepush: options, device nodes, files by option, nothing where the
# argument is free text.
check _ucodepush "-c -d -e -f -i -k -l -m -p -s -t -u -v -w --enum --enump --tmc --debug
  --report --dry-run --defer --activate --trace --syslog --help --version" ucodepush -
check _ucodepush "--enum --enump" ucodepush --enu
check _ucodepush "--debug --defer --dry-run" ucodepush --d
check _ucodepush "--activate" ucodepush -d /dev/sg0 --a
check _ucodepush "--trace" ucodepush -c fleet.cfs --tr
check _ucodepush "--syslog" ucodepush -c fleet.cfs --sy
check _ucodepush "--help" ucodepush --h
check _ucodepush "--version" ucodepush --v
check _ucodepush "--report" ucodepush -c fleet.cfs --rep
check _ucodepush "$d/sg0 $d/sg1 $d/sg10 $d/sgx" ucodepush -d "$d/"
check _ucodepush "$d/sg1 $d/sg10" ucodepush -i -d "$d/sg1"
check _ucodepush "$d/sg0 $d/sg1 $d/sg10 $d/sgx" ucodepush -d ""
check _ucodepush "images" ucodepush -d imag
check _ucodepush "fleet.cfs images old.d" ucodepush -c ""
check _ucodepush "fleet.cfs images old.d" ucodepush -k ""
check _ucodepush "fleet.cfs rules.txt KV04.lod images old.d" ucodepush -f ""
check _ucodepush "KV04.lod" ucodepush -f KV
# The report names a file to be written: every name is offered, also with
# "=", and the fleet options take no argument of their own.
check _ucodepush "fleet.cfs rules.txt KV04.lod images old.d" ucodepush -c fleet.cfs --report ""
check _ucodepush "rules.txt" ucodepush --dry-run --report ru
check _ucodepush "KV04.lod" ucodepush --report=KV
check _ucodepush "images" ucodepush --report imag
check _ucodepush "$d/sg0 $d/sg1 $d/sg10 $d/sgx" ucodepush --activate -d ""
check _ucodepush "$d/sg1 $d/sg10" ucodepush --defer -f KV04.lod -d "$d/sg1"
check _ucodepush "" ucodepush --dry-run ""
check _ucodepush "" ucodepush --activate -d /dev/sg0 ""
check _ucodepush "64" ucodepush -s 6
check _ucodepush "" ucodepush -m ""
check _ucodepush "" ucodepush --tmc ""
check _ucodepush "" ucodepush --tmc=7
check _ucodepush "" ucodepush -i ""

# ucodepush-cfs: commands first, then each command's options and operands.
check _ucodepush_cfs "pack unpack check lookup --help" ucodepush-cfs ""
check _ucodepush_cfs "check" ucodepush-cfs ch
check _ucodepush_cfs "--firmware-dir --text --help" ucodepush-cfs check --
check _ucodepush_cfs "--pad --help" ucodepush-cfs pack -
check _ucodepush_cfs "images old.d" ucodepush-cfs check --firmware-dir ""
check _ucodepush_cfs "fleet.cfs images old.d" ucodepush-cfs check --firmware-dir images ""
check _ucodepush_cfs "fleet.cfs rules.txt KV04.lod images old.d" ucodepush-cfs pack ""
check _ucodepush_cfs "fleet.cfs images old.d" ucodepush-cfs pack --pad 8 rules.txt ""
check _ucodepush_cfs "" ucodepush-cfs pack rules.txt fleet.cfs ""
check _ucodepush_cfs "fleet.cfs images old.d" ucodepush-cfs lookup ""
check _ucodepush_cfs "" ucodepush-cfs lookup fleet.cfs ""
check _ucodepush_cfs "-- --help" ucodepush-cfs lookup -
check _ucodepush_cfs "fleet.cfs images old.d" ucodepush-cfs lookup -- ""
check _ucodepush_cfs "" ucodepush-cfs lookup -- fleet.cfs ""
check _ucodepush_cfs "" ucodepush-cfs lookup fleet.cfs KV1 -

[ $failures -eq 0 ] || fail "$failures completions differ"
echo "completions OK"
