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
# of two (refused before anything is touched). The role judges every host by
# the records of ucodepush's reports, which also see what the exit status
# hides:
#   shelf3-a  a drive that cannot be opened and a KV4000 drive on KV02: the
#             listing exits 65, its records say failed -> failed, nothing sent
# Last, one batch of three machines, under --check (with shelf1-a, up to
# date), report-only, and staged, in rollout.yml and in a play that goes on
# after failures:
#   rack3-a   KV4000 drives on KV02 and on KV04
#   rack3-b   a KV4000 drive on KV03 that refuses the activation
#   rack3-c   a KV4000 drive on KV02
# The downloads, deferrals and activations run with --syslog. Then a host
# without drives (spare-a: failed, unless ucodepush_allow_no_drives), and
# runs whose inventory names no host of the rollout (failed before anything).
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
hosts=(shelf1-a shelf1-b shelf2-a shelf2-b shelf3-a rack3-a rack3-b rack3-c spare-a)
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
                 {"path": "/dev/sg1", "kind": "scsi", "serial": "S0M1XJ2K", "accept": [],
                  "inquiry": {"vendor": "SEAGATE", "product": "ST600MM0006", "revision": "0003"}}],
    "shelf1-b": [ata("sg0", "KV2000NM0011", "ZB1B0001", "AB01")],
    "shelf2-a": [ata("sg0", "KV4000NM0035", "ZC2A0001", "KV02", abort_download=True),
                 ata("sg1", "KV4000NM0035", "ZC2A0002", "KV03")],
    "shelf2-b": [ata("sg0", "KV4000NM0035", "ZC2B0001", "KV02")],
    "shelf3-a": [ata("sg0", "KV4000NM0035", "ZC3A0001", "KV02", open_errno="ENXIO"),
                 ata("sg1", "KV4000NM0035", "ZC3A0002", "KV02")],
    "rack3-a": [ata("sg0", "KV4000NM0035", "ZR3A0001", "KV02"),
                ata("sg1", "KV4000NM0035", "ZR3A0002", "KV04")],
    # The drive aborts DOWNLOAD MICROCODE 0Fh (ACS-4 7.7): no activation.
    "rack3-b": [ata("sg0", "KV4000NM0035", "ZR3B0001", "KV03",
                    faults=[{"ata_command": "0x92", "ata_features": 15, "count": 0,
                             "ata_error": 4, "ata_status": "0x51"}])],
    "rack3-c": [ata("sg0", "KV4000NM0035", "ZR3C0001", "KV02")],
    # No drive at all (the sg module not loaded, or the wrong host).
    "spare-a": [],
}
for host, drives in machines.items():
    fixture = {"dev_entries": [d["path"][5:] for d in drives], "drives": drives}
    json.dump(fixture, open(f"{root}/hosts/{host}/fixture.json", "w"), indent=1)
EOF
"$cfs_tool" pack "$scratch/files/fleet.txt" "$scratch/files/fleet.cfs" || fail "could not pack the rules"

# Every host runs ucodepush through a wrapper that preloads the simulator
# with the host's own machine; Ansible's own processes never load it. The
# wrappers note each run in one log, in the order the runs start and end:
# "HOST start ARGS..." and "HOST end STATUS".
calls=$scratch/calls.log
for h in "${hosts[@]}"; do
  {
    echo '#!/bin/sh'
    printf 'echo "%s start $*" >>%q\n' "$h" "$calls"
    printf 'LD_PRELOAD=%q UCSIM_FIXTURE=%q UCSIM_STATE_DIR=%q %q "$@"\n' \
      "$libucsim" "$scratch/hosts/$h/fixture.json" "$scratch/hosts/$h/state" "$ucodepush"
    printf 'rc=$?\necho "%s end $rc" >>%q\nexit $rc\n' "$h" "$calls"
  } >"$scratch/hosts/$h/ucodepush"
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
  for shelf in shelf1 shelf2 shelf3 rack3; do
    echo "        $shelf:"
    echo "          hosts:"
    for h in "${hosts[@]}"; do
      [[ $h == "$shelf"-* ]] || continue
      echo "            $h:"
      echo "              ucodepush_stage_dir: \"$scratch/hosts/$h/stage\""
      echo "              ucodepush_program: \"$scratch/hosts/$h/ucodepush\""
    done
  done
  # A host outside the rollout's group: the runs that name it pick it.
  echo "    spare:"
  echo "      hosts:"
  echo "        spare-a:"
  echo "          ucodepush_stage_dir: \"$scratch/hosts/spare-a/stage\""
  echo "          ucodepush_program: \"$scratch/hosts/spare-a/ucodepush\""
} >"$scratch/inventory.yml"

export ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_LOCAL_TEMP=$scratch/tmp ANSIBLE_REMOTE_TEMP=$scratch/tmp
# The hosts' temporary directory, where a check keeps its scratch directory.
export TMPDIR=$scratch/host-tmp
mkdir -p "$TMPDIR"
export ANSIBLE_CONFIG=$scratch/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
: >"$ANSIBLE_CONFIG"

# play NAME ARGS...: runs the playbook ($playbook, default rollout.yml),
# output in $scratch/NAME.out, the wrappers' log in $scratch/NAME.calls,
# status in $rc.
rc=0
play() {
  local name=$1
  shift
  : >"$calls"
  (cd "$scratch" && ansible-playbook -i inventory.yml "${playbook:-$playbook_dir/rollout.yml}" \
    -e ucodepush_become=false \
    -e "ucodepush_cfs=$scratch/files/fleet.cfs" \
    -e "{\"ucodepush_images\": [\"$scratch/files/KV4000-KV04.lod\"]}" \
    "$@") >"$scratch/$name.out" 2>&1
  rc=$?
  cp "$calls" "$scratch/$name.calls"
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
# drive_state HOST NODE: the drive's revision, followed by "staged" while it
# holds a deferred image; "untouched" when the simulator kept no state.
drive_state() {
  local f=$scratch/hosts/$1/state/$2.state.json
  [ -e "$f" ] || { echo untouched; return; }
  python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(j["firmware"], *(["staged"] if "staged" in j else []))' "$f"
}
expect_drive() {
  local got
  got=$(drive_state "$2" "$3")
  [ "$got" = "$4" ] || fail "$1: $2 /dev/$3 is '$got', want '$4'"
}
# records HOST REPORT: the records of the report REPORT.jsonl the role left
# on the host, one line each: "DEVICE OUTCOME REVISION REVISION_AFTER" per
# drive, then "run WORST EXIT_CODE".
records() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["record"] == "drive":
        print(r["device"], r["outcome"], r["revision"], r["revision_after"])
    else:
        print("run", r["worst"], r["exit_code"])' "$scratch/hosts/$1/stage/reports/$2.jsonl" 2>&1
}
expect_records() {
  local got
  got=$(records "$2" "$3")
  [ "$got" = "$4" ] || fail "$1: the $3 report of $2 reads
$got
instead of
$4"
}
# timeline CALLS: the starts and ends of the deferred downloads and the
# activations in a wrappers' log: "HOST defer", "HOST activate DEVICES...",
# "HOST end STATUS".
timeline() {
  python3 -c '
import sys
kept = {}
for line in open(sys.argv[1]):
    host, event, rest = (line.rstrip("\n").split(" ", 2) + [""])[:3]
    args = rest.split()
    if event == "start":
        kept[host] = "--defer" in args or "--activate" in args
        if "--defer" in args:
            print(host, "defer")
        elif "--activate" in args:
            devices = [args[i + 1] for i, a in enumerate(args) if a == "-d"]
            print(host, "activate", *devices)
    elif kept.pop(host, False):
        print(host, "end", rest)' "$1"
}
flash='Download firmware by the rules (ucodepush -c)'
flashed='Outcome of the download'

# --- first run over the whole fleet ------------------------------------------
play first
[ $rc -ne 0 ] || fail "first run: ansible-playbook exited 0 although shelf2-a failed"
expect_task first "$flash" shelf1-a ok
expect_task first "$flashed" shelf1-a changed
expect_task first "$flash" shelf1-b skipping
expect_task first "$flash" shelf2-a ok
expect_task first "$flashed" shelf2-a fatal
for h in shelf1-a shelf1-b; do expect_recap first "$h" failed 0; done
expect_recap first shelf2-a failed 1
for h in shelf2-b shelf3-a rack3-a; do
  grep -q "\\[$h\\]" "$scratch/first.out" && fail "first run: $h was reached after shelf2-a failed"
done
grep -q '"No rule of fleet.cfs applies to:"' "$scratch/first.out" ||
  fail "first run: no message for the drive of shelf1-b that no rule applies to"
grep -q '"/dev/sg0 KV2000NM0011 ZB1B0001: model-not-in-rules, revision AB01"' "$scratch/first.out" ||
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

# The records behind the verdicts (the rules pass over the SCSI drive).
expect_records first shelf1-a download "/dev/sg0 updated KV02 KV04
/dev/sg1 skipped 0003 None
run skipped 0"
expect_records first shelf2-a download "/dev/sg0 failed KV02 None
/dev/sg1 updated KV03 KV04
run failed 0"
grep -q '/dev/sg0 KV4000NM0035 ZC2A0001: failed' "$scratch/first.out" ||
  fail "first run: shelf2-a's failure does not name its drive"

# The download runs record each drive in the host's system log.
grep -E '^(shelf1-a|shelf2-a) start -c fleet.cfs ' "$scratch/first.calls" | grep -v -- ' --report ' &&
  fail "first run: a download without its report"
[ "$(grep -cE '^(shelf1-a|shelf2-a) start -c fleet.cfs --syslog --report ' "$scratch/first.calls")" = 2 ] ||
  fail "first run: the downloads were not run with --syslog (see $scratch/first.calls)"

# --- second run over shelf1: everything up to date --------------------------
play second --limit shelf1
[ $rc -eq 0 ] || fail "second run: ansible-playbook exited $rc (see $scratch/second.out)"
for h in shelf1-a shelf1-b; do
  expect_recap second "$h" changed 0
  expect_recap second "$h" failed 0
  expect_task second "$flash" "$h" skipping
done
grep -q '"/dev/sg0 KV4000NM0035 ZC1A0001: up-to-date, revision KV04"' "$scratch/second.out" ||
  fail "second run: shelf1-a's drive is not reported up to date"

# --- a batch holding a whole shelf is refused ----------------------------------
play whole_shelf --limit shelf1 -e ucodepush_serial=2
[ $rc -ne 0 ] || fail "whole-shelf run: ansible-playbook exited 0"
grep -q 'holds every host of shelf1' "$scratch/whole_shelf.out" ||
  fail "whole-shelf run: no refusal message (see $scratch/whole_shelf.out)"
grep -q 'TASK \[ucodepush : Check that ucodepush runs\]' "$scratch/whole_shelf.out" &&
  fail "whole-shelf run: went on after the refusal"

# --- a drive that cannot be opened --------------------------------------------
# The listing goes on to the next drive and exits 65, as a listing of one
# drive does; the record of the drive it could not open says failed, and the
# host fails before anything is sent.
play unopened --limit shelf3-a
[ $rc -ne 0 ] || fail "unopened run: ansible-playbook exited 0"
expect_task unopened 'Outcome of the listing' shelf3-a fatal
expect_records unopened shelf3-a enum "/dev/sg0 failed None None
/dev/sg1 listed KV02 None
run failed 65"
grep -q '"/dev/sg0 ?: failed: Error: Could not open handle to /dev/sg0"' "$scratch/unopened.out" ||
  fail "unopened run: the failure does not name the drive"
grep -q 'TASK \[ucodepush : Report what the rules would do' "$scratch/unopened.out" &&
  fail "unopened run: went on after the listing"
expect_drive unopened shelf3-a sg1 untouched

# --- check mode: listing, -k and a dry run; nothing sent ------------------------
# rack3 (drives to update) and shelf1-a (up to date) in one batch. The images
# that -k names go into a scratch directory, and only on the hosts with drives
# to update; an image no rule names is not copied.
head -c 4096 /dev/zero >"$scratch/files/unnamed.lod"
# shelf1-a staged both images in an earlier rollout: its check changes nothing.
install -m 0600 "$scratch/files/unnamed.lod" "$scratch/hosts/shelf1-a/stage/unnamed.lod"
play check --check --limit rack3,shelf1-a -e ucodepush_serial=4 -e ucodepush_staged=true \
  -e "{\"ucodepush_images\": [\"$scratch/files/KV4000-KV04.lod\", \"$scratch/files/unnamed.lod\"]}"
[ $rc -eq 0 ] || fail "check run: ansible-playbook exited $rc (see $scratch/check.out)"
for h in rack3-a rack3-b rack3-c shelf1-a; do
  expect_task check 'Outcome of the listing' "$h" ok
  expect_task check 'Outcome of the rules report' "$h" ok
  expect_task check "$flash" "$h" skipping
done
for h in rack3-a rack3-b rack3-c; do
  expect_task check 'Outcome of the dry run' "$h" changed
  expect_task check 'Copy the firmware images into the scratch directory' "$h" ok
  grep -qF "skipping: [$h] => (item=$scratch/files/unnamed.lod)" "$scratch/check.out" ||
    fail "check run: an image that no rule names was copied for $h"
  grep -q "^$h start -c fleet.cfs --dry-run --defer --report " "$scratch/check.calls" ||
    fail "check run: no dry run of the deferred download on $h"
  [ ! -e "$scratch/hosts/$h/stage" ] || fail "check run: the staging directory of $h was made"
  [ -z "$(ls -A "$scratch/hosts/$h/state")" ] || fail "check run: a drive of $h was touched"
done
expect_task check 'Outcome of the dry run' shelf1-a skipping
expect_task check 'Copy the firmware images into the scratch directory' shelf1-a skipping
expect_recap check shelf1-a changed 0
expect_drive check shelf1-a sg0 KV04
grep -q -- '--activate' "$scratch/check.calls" && fail "check run: an activation was sent"
grep -q '"/dev/sg0 KV4000NM0035 ZR3A0001: planned, revision KV02, would send KV4000-KV04.lod by DOWNLOAD MICROCODE subcommand 0Eh in 4 transfers"' \
  "$scratch/check.out" || fail "check run: the dry run of rack3-a does not say what it would send"
grep -q -- "--dry-run --defer --report $TMPDIR/ucodepush-check\.[^/]*/dry-run.jsonl" "$scratch/check.calls" ||
  fail "check run: the dry run did not run in a scratch directory"
[ -z "$(ls -A "$TMPDIR")" ] || fail "check run: the scratch directory was left behind"

# --- report-only over rack3: the rules file only, nothing sent -----------------
play report_only --limit rack3 -e ucodepush_serial=3 -e ucodepush_report_only=true
[ $rc -eq 0 ] || fail "report-only run: ansible-playbook exited $rc (see $scratch/report_only.out)"
for h in rack3-a rack3-b rack3-c; do
  expect_task report_only 'Outcome of the rules report' "$h" ok
  expect_task report_only "$flash" "$h" skipping
  [ "$(cd "$scratch/hosts/$h/stage" && echo *)" = "fleet.cfs reports" ] ||
    fail "report-only run: $h holds $(ls "$scratch/hosts/$h/stage")"
  [ -z "$(ls -A "$scratch/hosts/$h/state")" ] || fail "report-only run: a drive of $h was touched"
done
expect_records report_only rack3-a check "/dev/sg0 needs-update KV02 None
/dev/sg1 up-to-date KV04 None
run needs-update 5"

# --- staged over rack3 --------------------------------------------------------
# Every host of the batch downloads deferred before any activation; then one
# host after the other activates. rack3-b's drive refuses: the rollout stops,
# rack3-c keeps its saved image unactivated.
play staged --limit rack3 -e ucodepush_serial=3 -e ucodepush_staged=true
[ $rc -ne 0 ] || fail "staged run: ansible-playbook exited 0 although rack3-b's activation failed"
for h in rack3-a rack3-b rack3-c; do
  expect_task staged 'Outcome of the deferred download' "$h" changed
done
expect_task staged 'Outcome of the activation on rack3-a' rack3-a changed
expect_task staged 'Outcome of the activation on rack3-b' rack3-b fatal
grep -q 'Saved by the deferred download and not activated: rack3-b /dev/sg0, rack3-c /dev/sg0.' "$scratch/staged.out" ||
  fail "staged run: the failure does not name the host left with deferred microcode"
# The runs that send microcode or activate it, in the order they started
# and ended: the deferred downloads run side by side, the activations one
# after the other.
order=$(timeline "$scratch/staged.calls")
sorted_head() { head -6 <<<"$1" | sort; }
want="rack3-a defer
rack3-b defer
rack3-c defer
rack3-a end 5
rack3-b end 0
rack3-c end 0
rack3-a activate /dev/sg0
rack3-a end 0
rack3-b activate /dev/sg0
rack3-b end 2"
if [ "$(sorted_head "$order")" != "$(sorted_head "$want")" ] ||
  [ "$(tail -n +7 <<<"$order")" != "$(tail -n +7 <<<"$want")" ]; then
  fail "staged run: the runs went
$order"
fi
expect_records staged rack3-a defer "/dev/sg0 deferred KV02 None
/dev/sg1 up-to-date KV04 None
run deferred 5"
expect_records staged rack3-a activate "/dev/sg0 activated KV02 KV04
run activated 0"
expect_records staged rack3-b activate "/dev/sg0 nothing-deferred KV03 None
run nothing-deferred 2"
# The revisions change at the activation, not before.
expect_drive staged rack3-a sg0 KV04
expect_drive staged rack3-a sg1 untouched
expect_drive staged rack3-b sg0 "KV03 staged"
expect_drive staged rack3-c sg0 "KV02 staged"

# The loop itself stops too: in a play that goes on after failures, rack3-b's
# failed activation still keeps rack3-c's from being sent, and rack3-c,
# left with saved microcode, fails. (rack3-a is up to date by now.)
mkdir -p "$scratch/lenient"
ln -sfn "$playbook_dir/roles" "$scratch/lenient/roles"
printf -- '- hosts: rack3\n  gather_facts: false\n  roles: [ucodepush]\n' >"$scratch/lenient/play.yml"
playbook=$scratch/lenient/play.yml play lenient -e ucodepush_staged=true
[ $rc -ne 0 ] || fail "lenient staged run: ansible-playbook exited 0"
expect_task lenient 'Outcome of the activation on rack3-b' rack3-b fatal
expect_task lenient 'Check that every deferred download was activated' rack3-c fatal
grep -q '^rack3-c start -c fleet.cfs --defer ' "$scratch/lenient.calls" ||
  fail "lenient staged run: rack3-c did not download deferred"
grep -q '^rack3-c start --activate' "$scratch/lenient.calls" &&
  fail "lenient staged run: rack3-c was activated after rack3-b failed"
expect_drive lenient rack3-c sg0 "KV02 staged"

# The deferred downloads and the activations record the drives in the
# system log too.
[ "$(grep -cE '^rack3-. start (-c fleet.cfs --defer|--activate -d /dev/sg0) --syslog ' "$scratch/staged.calls")" = 5 ] ||
  fail "staged run: the deferred downloads and activations were not all run with --syslog"

# --- a host whose listing finds no drive ---------------------------------------
play no_drives -e ucodepush_hosts=spare
[ $rc -ne 0 ] || fail "no-drive run: ansible-playbook exited 0"
expect_task no_drives 'Fail when the listing found no drive' spare-a fatal
grep -q 'found no drive on spare-a' "$scratch/no_drives.out" ||
  fail "no-drive run: no message (see $scratch/no_drives.out)"
play no_drives_allowed -e ucodepush_hosts=spare -e ucodepush_allow_no_drives=true
[ $rc -eq 0 ] || fail "no-drive run allowed: ansible-playbook exited $rc (see $scratch/no_drives_allowed.out)"
expect_task no_drives_allowed 'Fail when the listing found no drive' spare-a skipping

# --- an inventory without the rollout's hosts ---------------------------------
# (the inventory file missing, or the group misnamed): the run fails before
# anything else, instead of doing nothing and saying ok.
play no_hosts -e ucodepush_hosts=shelf9
[ $rc -ne 0 ] || fail "no-host run: ansible-playbook exited 0"
grep -q 'No host of the inventory matches shelf9:' "$scratch/no_hosts.out" ||
  fail "no-host run: no message (see $scratch/no_hosts.out)"
(cd "$scratch" && ansible-playbook -i "$scratch/no-such-inventory.ini" "$playbook_dir/rollout.yml") \
  >"$scratch/no_inventory.out" 2>&1 && fail "a run without its inventory file exited 0"
grep -q 'No host of the inventory matches storage:' "$scratch/no_inventory.out" ||
  fail "run without inventory: no message (see $scratch/no_inventory.out)"

echo "ansible rollout OK"
