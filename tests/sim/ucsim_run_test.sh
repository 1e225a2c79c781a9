#!/usr/bin/env bash
# ucsim-run: one command under the simulator, and nothing else. It refuses
# to run without a fixture (the command would reach the real drives); the
# command it starts sees the fixture's drives and keeps their state; the
# shell that started it, and the programs the shell runs afterwards, never
# load the simulator, so they cannot write old state back.
# Usage: ucsim_run_test.sh UCSIM_RUN UCODEPUSH SCRATCH
set -uo pipefail
run=$1 ucodepush=$2 scratch=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$scratch" && mkdir -p "$scratch/state" || fail "cannot make $scratch"
cd "$scratch" || fail "cannot enter $scratch"
unset LD_PRELOAD UCSIM_FIXTURE UCSIM_STATE_DIR UCSIM_LOG

out=$("$run" "$ucodepush" -i 2>&1) && fail "ran without a fixture"
[[ $out == "ucsim-run: no fixture: "* ]] || fail "without a fixture: $out"
out=$("$run" --fixture "$scratch/none.json" true 2>&1) && fail "ran with a missing fixture"
[[ $out == "ucsim-run: cannot read the fixture "* ]] || fail "missing fixture: $out"
"$run" >/dev/null 2>&1 && fail "ran without a command"

cat >machine.json <<'JSON'
{ "drives": [ { "path": "/dev/sg0", "kind": "ata",
                "identify": { "model": "KV4000NM0035", "serial": "ZC1A2B3C", "firmware": "KV02" },
                "accept": [ { "size": 1024, "new_firmware": "KV04" } ] } ] }
JSON
head -c 1024 /dev/zero >fw.lod
export UCSIM_FIXTURE=$scratch/machine.json UCSIM_STATE_DIR=$scratch/state
out=$("$run" "$ucodepush" --enum 2>&1)
[[ $out == *"/dev/sg0 MN: KV4000NM0035"*"FW: KV02"* ]] || fail "the listing under ucsim-run: $out"
"$run" "$ucodepush" -f fw.lod -d /dev/sg0 >/dev/null 2>&1 || fail "the download under ucsim-run failed"
out=$("$run" --state "$scratch/state" "$ucodepush" --enum 2>&1)
[[ $out == *"FW: KV04"* ]] || fail "the drive did not keep its new revision: $out"

# Nothing outside the command loads the simulator: not the shell, not a
# program it starts next.
grep -q libucsim /proc/$$/maps && fail "the shell loaded the simulator"
grep -q libucsim /proc/self/maps && fail "a later program loaded the simulator"
"$run" grep -q libucsim /proc/self/maps || fail "the command did not load the simulator"
# Starting again from the old revisions holds.
rm -r state && mkdir state
out=$("$run" "$ucodepush" --enum 2>&1)
[[ $out == *"FW: KV02"* ]] || fail "the state came back after it was deleted: $out"
echo "ucsim-run OK"
