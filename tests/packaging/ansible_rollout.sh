#!/usr/bin/env bash
# Runs the Ansible rollout (contrib/ansible/rollout.yml) with ansible-playbook
# on localhost (-c local) against simulated machines: every inventory host is
# a machine of its own, with its own drive simulator fixture, state directory
# (the drives keep their new revision between runs) and staging directory.
#
#   shelf1-a  a KV4000 drive on KV02 and a SCSI drive   -> changed
#   shelf1-b  a KV2000 drive, for which no rule exists  -> ok, with a message
#   shelf2-a  two KV4000 drives; the first refuses the download, the second
#             takes it, so ucodepush exits 0           -> failed all the same
#   shelf2-b  a KV4000 drive on KV02                    -> never reached: the
#             failure of shelf2-a stops the rollout
# Then shelf1 again (up to date: ok, nothing changed) and shelf1 in one batch
# of two (refused before anything is touched).
#
# Usage: ansible_rollout.sh UCODEPUSH UCODEPUSH_CFS LIBUCSIM PLAYBOOK_DIR SCRATCH
set -uo pipefail

ucodepush=$1 cfs_tool=$2 libucsim=$3 playbook_dir=$4 scratch=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in ansible-playbook python3; do
  command -v "$tool" >/dev/null || fail "tool '$tool' is not installed"
done
for f in "$ucodepush" "$cfs_tool" "$libucsim" "$playbook_dir/rollout.yml"; do
  [ -e "$f" ] || fail "$f is missing"
done

ucodepush=$(realpath "$ucodepush") cfs_tool=$(realpath "$cfs_tool") libucsim=$(realpath "$libucsim")
playbook_dir=$(realpath "$playbook_dir") scratch=$(realpath -m "$scratch")

rm -rf "$scratch"
mkdir -p "$scratch/files" "$scratch/ansible-home" "$scratch/tmp"
hosts=(shelf1-a shelf1-b shelf2-a shelf2-b)
for h in "${hosts[@]}"; do
  mkdir -p "$scratch/hosts/$h/state"
done

# The image, the rules and one fixture per host. The simulated drives take
# exactly this image (size and CRC-32) and then report KV04.
python3 - "$scratch" <<'EOF' || fail "could not write the fixtures"
import json, sys, zlib
root = sys.argv[1]
image = bytes(((i * 131 + 7) >> 3) & 0xFF for i in range(3 * 32768 + 2048))
open(f"{root}/files/KV4000-KV04.lod", "wb").write(image)
open(f"{root}/files/fleet.txt", "w").write(
    "# test fleet\n"
    "KV4000NM0035 ; KV0? ; KV4000-KV04.lod ; KV04\n"
    "KV8000NM0055 ; SN02 ; KV8000-SN03.lod ; SN03\n")
accept = [{"size": len(image), "crc32": "%08x" % zlib.crc32(image), "new_firmware": "KV04"}]

def ata(node, model, serial, firmware, **extra):
    d = {"path": f"/dev/{node}", "kind": "ata",
         "identify": {"model": model, "serial": serial, "firmware": firmware},
         "accept": accept}
    d.update(extra)
    return d

machines = {
    "shelf1-a": [ata("sg0", "KV4000NM0035", "ZC1A0001", "KV02"),
                 {"path": "/dev/sg1", "kind": "scsi", "serial": "S0M1XJ2K",
                  "inquiry": {"vendor": "SEAGATE", "product": "ST600MM0006", "revision": "0003"}}],
    "shelf1-b": [ata("sg0", "KV2000NM0011", "ZB1B0001", "AB01")],
    "shelf2-a": [ata("sg0", "KV4000NM0035", "ZC2A0001", "KV02", abort_download=True),
                 ata("sg1", "KV4000NM0035", "ZC2A0002", "KV03")],
    "shelf2-b": [ata("sg0", "KV4000NM0035", "ZC2B0001", "KV02")],
}
for host, drives in machines.items():
    fixture = {"dev_entries": [d["path"][5:] for d in drives], "drives": drives}
    json.dump(fixture, open(f"{root}/hosts/{host}/fixture.json", "w"), indent=1)
EOF
"$cfs_tool" pack "$scratch/files/fleet.txt" "$scratch/files/fleet.cfs" || fail "could not pack the rules"

# Every host runs ucodepush through a wrapper that preloads the simulator
# with the host's own machine; Ansible's own processes never load it.
for h in "${hosts[@]}"; do
  printf '#!/bin/sh\nLD_PRELOAD=%q UCSIM_FIXTURE=%q UCSIM_STATE_DIR=%q exec %q "$@"\n' \
    "$libucsim" "$scratch/hosts/$h/fixture.json" "$scratch/hosts/$h/state" "$ucodepush" \
    >"$scratch/hosts/$h/ucodepush"
  chmod +x "$scratch/hosts/$h/ucodepush"
done

# Inventory: two shelves.
{
  echo "all:"
  echo "  vars:"
  echo "    ansible_connection: local"
  echo "    ansible_python_interpreter: \"{{ ansible_playbook_python }}\""
  echo "  children:"
  echo "    storage:"
  echo "      children:"
  for shelf in shelf1 shelf2; do
    echo "        $shelf:"
    echo "          hosts:"
    for h in "${hosts[@]}"; do
      [[ $h == "$shelf"-* ]] || continue
      echo "            $h:"
      echo "              ucodepush_stage_dir: \"$scratch/hosts/$h/stage\""
      echo "              ucodepush_program: \"$scratch/hosts/$h/ucodepush\""
    done
  done
} >"$scratch/inventory.yml"

export ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_LOCAL_TEMP=$scratch/tmp ANSIBLE_REMOTE_TEMP=$scratch/tmp
export ANSIBLE_CONFIG=$scratch/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
: >"$ANSIBLE_CONFIG"

# play NAME ARGS...: runs the playbook, output in $scratch/NAME.out, status
# in $rc.
rc=0
play() {
  local name=$1
  shift
  (cd "$scratch" && ansible-playbook -i inventory.yml "$playbook_dir/rollout.yml" \
    -e ucodepush_become=false \
    -e "ucodepush_cfs=$scratch/files/fleet.cfs" \
    -e "{\"ucodepush_images\": [\"$scratch/files/KV4000-KV04.lod\"]}" \
    "$@") >"$scratch/$name.out" 2>&1
  rc=$?
}
# task_result OUT TASK HOST: the result word (ok, changed, skipping, fatal,
# failed) that the task printed for the host, or nothing.
task_result() {
  awk -v task="TASK [ucodepush : $2]" -v host="[$3]" '
    index($0, "TASK [") == 1 { in_task = (index($0, task) == 1); next }
    in_task && index($0, host) { sub(/:.*/, ""); print; exit }' "$1"
}
# recap OUT HOST FIELD: a number of the PLAY RECAP line of the host.
recap() {
  sed -n "s/^$2 *: .*\\b$3=\\([0-9]*\\).*/\\1/p" "$1"
}
expect_task() {
  local got
  got=$(task_result "$scratch/$1.out" "$2" "$3")
  [ "$got" = "$4" ] || fail "$1: task '$2' on $3 gave '$got', want '$4' (see $scratch/$1.out)"
}
expect_recap() {
  local got
  got=$(recap "$scratch/$1.out" "$2" "$3")
  [ "$got" = "$4" ] || fail "$1: recap $3 of $2 is '$got', want '$4' (see $scratch/$1.out)"
}
firmware_of() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["firmware"])' "$1" 2>/dev/null
}
flash='Download firmware by the rules (ucodepush -c)'

# --- first run over the whole fleet ------------------------------------------
play first
[ $rc -ne 0 ] || fail "first run: ansible-playbook exited 0 although shelf2-a failed"
expect_task first "$flash" shelf1-a changed
expect_task first "$flash" shelf1-b skipping
expect_task first "$flash" shelf2-a fatal
for h in shelf1-a shelf1-b; do expect_recap first "$h" failed 0; done
expect_recap first shelf2-a failed 1
grep -q '\[shelf2-b\]' "$scratch/first.out" && fail "first run: shelf2-b was reached after shelf2-a failed"
grep -q '"No rule of fleet.cfs applies to:"' "$scratch/first.out" ||
  fail "first run: no message for the drive of shelf1-b that no rule applies to"
grep -q '/dev/sg0 MN \[.*\] does not match any entries in fleet.cfs' "$scratch/first.out" ||
  fail "first run: the message does not name the drive of shelf1-b"

# The drives themselves: updated where the rollout said so, untouched elsewhere.
[ "$(firmware_of "$scratch/hosts/shelf1-a/state/sg0.state.json")" = KV04 ] ||
  fail "shelf1-a /dev/sg0 does not run KV04"
cmp -s "$scratch/hosts/shelf1-a/state/sg0.img" "$scratch/files/KV4000-KV04.lod" ||
  fail "shelf1-a /dev/sg0 did not receive the image byte for byte"
[ "$(firmware_of "$scratch/hosts/shelf2-a/state/sg1.state.json")" = KV04 ] ||
  fail "shelf2-a /dev/sg1 does not run KV04"
[ ! -e "$scratch/hosts/shelf2-a/state/sg0.state.json" ] || fail "shelf2-a /dev/sg0 changed its revision"
[ -z "$(ls -A "$scratch/hosts/shelf2-b/state")" ] || fail "shelf2-b's drive was touched"
[ -z "$(ls -A "$scratch/hosts/shelf1-b/state")" ] || fail "shelf1-b's drive was touched"

# --- second run over shelf1: everything up to date --------------------------
play second --limit shelf1
[ $rc -eq 0 ] || fail "second run: ansible-playbook exited $rc (see $scratch/second.out)"
for h in shelf1-a shelf1-b; do
  expect_recap second "$h" changed 0
  expect_recap second "$h" failed 0
  expect_task second "$flash" "$h" skipping
done
grep -q '/dev/sg0 \[KV04\] firmware is up to date' "$scratch/second.out" ||
  fail "second run: shelf1-a's drive is not reported up to date"

# --- a batch holding a whole shelf is refused ----------------------------------
play whole_shelf --limit shelf1 -e ucodepush_serial=2
[ $rc -ne 0 ] || fail "whole-shelf run: ansible-playbook exited 0"
grep -q 'holds every host of shelf1' "$scratch/whole_shelf.out" ||
  fail "whole-shelf run: no refusal message (see $scratch/whole_shelf.out)"
grep -q 'TASK \[ucodepush : Check that ucodepush runs\]' "$scratch/whole_shelf.out" &&
  fail "whole-shelf run: went on after the refusal"

echo "ansible rollout OK"
