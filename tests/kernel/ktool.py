#!/usr/bin/env python3
"""Host-side helpers of the real-kernel test (see run-kernel-test).

  ktool.py vmlinux BZIMAGE OUT     uncompressed kernel out of a bzImage
  ktool.py image SIZE OUT          a firmware image of SIZE fixed bytes
  ktool.py unpack SERIAL_LOG DIR   the guest's results, from its serial port
  ktool.py check SCENARIOS DEVICES RESULTS GEN [GLOB]
                                   compares the device set with DEVICES
                                   and every scenario of SCENARIOS (or
                                   those whose names match GLOB) with its
                                   result, as it reads on kernel GEN
  ktool.py timing TIMING T0 TQ TE [LABEL]
                                   prints where the wall time went
"""

import base64
import difflib
import fnmatch
import io
import lzma
import os
import random
import re
import subprocess
import sys
import tarfile


def cmd_vmlinux(bzimage, out):
    """Debian compresses its kernels with xz (6.1) or zstd (6.12): find the
    stream and inflate it. zstd is left to its own tool, which inflates the
    first frame and stops at the bytes that follow it."""
    data = open(bzimage, "rb").read()
    start = data.find(b"\xfd7zXZ\x00")
    if start >= 0:
        kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
    else:
        start = data.find(b"\x28\xb5\x2f\xfd")
        if start < 0:
            print("ktool: no xz or zstd stream in %s" % bzimage, file=sys.stderr)
            return 1
        try:
            kernel = subprocess.run(["zstd", "-qdc"], input=data[start:], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL).stdout
        except OSError as e:
            print("ktool: zstd: %s" % e, file=sys.stderr)
            return 1
    if kernel[:4] != b"\x7fELF":
        print("ktool: the stream in %s is not an ELF kernel" % bzimage, file=sys.stderr)
        return 1
    with open(out, "wb") as f:
        f.write(kernel)
    return 0


def cmd_image(size, out):
    size = int(size)
    with open(out, "wb") as f:
        f.write(random.Random(size).randbytes(size))
    return 0


BEGIN = b"@@RESULTS-BEGIN@@"
END = b"@@RESULTS-END@@"


def cmd_unpack(serial_log, outdir):
    try:
        raw = open(serial_log, "rb").read()
    except OSError as e:
        print("ktool: %s" % e, file=sys.stderr)
        return 1
    b, e = raw.find(BEGIN), raw.find(END)
    if b < 0 or e < b:
        print("ktool: the guest's results are missing or cut short", file=sys.stderr)
        return 1
    archive = base64.b64decode(raw[b + len(BEGIN):e].replace(b"\r", b"").replace(b"\n", b""))
    os.makedirs(outdir, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        for m in tar.getmembers():
            name = os.path.normpath(m.name)
            if not m.isfile() or name.startswith("..") or os.path.isabs(name) or "/" in name:
                continue
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(tar.extractfile(m).read())
    return 0


# --- Scenario files ---------------------------------------------------------
#
#   # comment lines
#   setup: a guest shell command run before the program (any number)
#   after: a guest shell command run after it (any number)
#   run: the program's arguments, in shell quoting
#   exit: the expected exit code
#   takes-at-least: seconds the run must last (optional; proves that a
#   delay set up for it was in force)
#   --- stdout ---
#   the expected standard output, line by line; a line "<banner>" stands
#   for the banner block, whose date and time change from run to run
#   --- stderr ---
#   the expected standard error
#   --- commands ---             (optional)
#   the commands the kernel saw for the drives named here, one a line:
#   "sg0 12 00 00 00 60 00" a CDB as the SCSI midlayer dispatched it,
#   "sg2 ata 92/03:40:00:00:00/00:00:00:00:00/40" an ATA taskfile as libata
#   issued it (command/features:count:lba low:mid:high/the same for the
#   upper bytes/device); "sg0 (none)" says that the kernel saw no command
#   for sg0
#   --- end ---
#
# What differs between kernel generations is written per generation: a key
# "exit[6.12]: 2" (or takes-at-least, setup, after, run) takes the place of
# "exit:" on 6.12 (setup and after lines add to the plain ones), and a line
# "[6.12] text" of a section is the line "text" on 6.12 and no line on any
# other kernel.

# The commands line of a drive that must see no command at all.
NO_COMMANDS = "(none)"
GENERATION_LINE = re.compile(r"\[(\d+\.\d+)\] (.*)", re.S)
KEY_LINE = re.compile(r"(exit|takes-at-least)(?:\[(\d+\.\d+)\])?: (.*)")


BANNER = [
    re.compile(r"={80}"),
    re.compile(r" Corvane Firmware Download Utility v\S+ Build Date: [A-Z][a-z]{2} [ 123]\d \d{4}"),
    re.compile(r" \S.*"),
    re.compile(r" [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}"),
    re.compile(r"={80}"),
]


def parse_scenario(path, gen):
    """The scenario as it reads on kernel generation gen."""
    sc = {"exit": None, "stdout": None, "stderr": None, "commands": None, "min_time": None}
    qualified = set()
    section = None
    lines = open(path, encoding="utf-8").read().split("\n")
    for line in lines:
        m = re.fullmatch(r"--- (stdout|stderr|commands|end) ---", line)
        if m:
            section = m.group(1)
            if section != "end":
                sc[section] = []
            continue
        if section in ("stdout", "stderr", "commands"):
            m = GENERATION_LINE.fullmatch(line)
            if m and m.group(1) != gen:
                continue
            sc[section].append(m.group(2) if m else line)
            continue
        m = KEY_LINE.fullmatch(line) if section is None else None
        if m and m.group(2) in (None, gen):
            key = {"exit": "exit", "takes-at-least": "min_time"}[m.group(1)]
            if m.group(2) is None and key in qualified:
                continue
            if m.group(2) is not None:
                qualified.add(key)
            sc[key] = int(m.group(3)) if key == "exit" else float(m.group(3))
    if sc["exit"] is None or sc["stdout"] is None or sc["stderr"] is None or section != "end":
        raise ValueError("%s: needs exit:, --- stdout ---, --- stderr --- and --- end ---" % path)
    return sc


def lines_of(text):
    """Output split into lines; a last line without its newline is marked."""
    out = text.split("\n")
    if out[-1] == "":
        out.pop()
    else:
        out[-1] += "<no newline>"
    return out


def match_stdout(expected, actual):
    """Returns the actual lines with a matching banner block folded into
    "<banner>", so that a plain comparison with the expected lines follows."""
    if "<banner>" not in expected:
        return actual
    i = expected.index("<banner>")
    block = actual[i:i + len(BANNER)]
    if len(block) == len(BANNER) and all(r.fullmatch(l) for r, l in zip(BANNER, block)):
        return actual[:i] + ["<banner>"] + actual[i + len(BANNER):]
    return actual


SCSI_CMD = re.compile(r"scsi_dispatch_cmd_start: host_no=(\d+) channel=(\d+) id=(\d+) lun=(\d+) "
                      r".*raw=([0-9a-f ]+)\)")
ATA_CMD = re.compile(r"ata_qc_issue: ata_port=(\d+) ata_dev=\d+ .*tf=\(([^)]*)\)")


def traced_commands(trace, addresses):
    """The kernel trace of one run as "sgN ..." lines (see above)."""
    by_scsi, by_port = {}, {}
    for line in addresses:
        sg, scsi, port = line.split()
        by_scsi[scsi] = sg
        by_port[port] = sg
    out = []
    for line in trace:
        m = SCSI_CMD.search(line)
        if m:
            addr = ":".join(m.group(1, 2, 3, 4))
            out.append("%s %s" % (by_scsi.get(addr, "?" + addr), m.group(5).strip()))
            continue
        m = ATA_CMD.search(line)
        if m:
            port = "ata" + m.group(1)
            out.append("%s ata %s" % (by_port.get(port, "?" + port), m.group(2)))
    return out


def compare(name, what, expected, actual):
    if expected == actual:
        return []
    diff = difflib.unified_diff([repr(l) for l in expected], [repr(l) for l in actual],
                                "expected " + what, "actual " + what, lineterm="", n=2)
    return ["%s: %s differs:" % (name, what)] + ["    " + l for l in diff]


def cmd_check(scdir, devices, results, gen, only="*"):
    problems = []
    if os.path.exists(os.path.join(results, "guest-error")):
        problems.append("guest: " + open(os.path.join(results, "guest-error")).read().strip())

    want = []
    for line in lines_of(open(devices).read()):
        m = GENERATION_LINE.fullmatch(line)
        if not m or m.group(1) == gen:
            want.append(m.group(2) if m else line)
    got = open(os.path.join(results, "devices")).read() if os.path.exists(
        os.path.join(results, "devices")) else ""
    problems += compare("guest", "device set (sysfs)", want, lines_of(got))

    addresses = []
    if os.path.exists(os.path.join(results, "addresses")):
        addresses = open(os.path.join(results, "addresses")).read().splitlines()

    names = sorted(f[:-4] for f in os.listdir(scdir)
                   if f.endswith(".txt") and fnmatch.fnmatchcase(f[:-4], only))
    passed = failed = 0
    for name in names:
        sc = parse_scenario(os.path.join(scdir, name + ".txt"), gen)
        base = os.path.join(results, name)
        if not os.path.exists(base + ".code"):
            problems.append("%s: did not run in the guest" % name)
            failed += 1
            continue
        code = int(open(base + ".code").read())
        out = open(base + ".out", encoding="utf-8", errors="backslashreplace").read()
        err = open(base + ".err", encoding="utf-8", errors="backslashreplace").read()
        p = []
        if code != sc["exit"]:
            p.append("%s: exit code %d, expected %d" % (name, code, sc["exit"]))
        p += compare(name, "stdout", sc["stdout"], match_stdout(sc["stdout"], lines_of(out)))
        p += compare(name, "stderr", sc["stderr"], lines_of(err))
        if sc["min_time"] is not None:
            start, end = map(float, open(base + ".time").read().split())
            if end - start < sc["min_time"]:
                p.append("%s: took %.1f s, less than %.1f s: the delay set up for it was not in "
                         "force" % (name, end - start, sc["min_time"]))
        if sc["commands"] is not None:
            listed = [l for l in sc["commands"] if l]
            drives = {l.split()[0] for l in listed}
            want = [l for l in listed if l.split()[1:] != [NO_COMMANDS]]
            trace = open(base + ".trace").read().splitlines()
            got = [l for l in traced_commands(trace, addresses) if l.split()[0] in drives]
            p += compare(name, "commands (kernel trace)", want, got)
        if p:
            failed += 1
            problems += p
        else:
            passed += 1
        print("%-4s %s" % ("ok" if not p else "FAIL", name))
    for p in problems:
        print(p)
    print("kernel scenarios (Linux %s): %d passed, %d failed" % (gen, passed, failed))
    return 1 if problems or not names else 0


def cmd_timing(timing, t0, t_qemu, t_end, label="kernel test"):
    marks = dict(l.split() for l in open(timing) if len(l.split()) == 2)
    t0, t_qemu, t_end = float(t0), float(t_qemu), float(t_end)
    ready, end = float(marks["ready"]), float(marks["end"])
    scenarios = end - ready
    print("%s: wall %.1f s = initramfs %.1f s + guest %.1f s; the guest: boot until the "
          "drives are ready and power-off %.1f s (kernel start to drives ready %.1f s), "
          "scenarios %.1f s" % (label, t_end - t0, t_qemu - t0, t_end - t_qemu,
                                t_end - t_qemu - scenarios, ready, scenarios))
    return 0


def main(argv):
    # The command, and how many arguments it takes (fewest, most).
    commands = {"vmlinux": (cmd_vmlinux, 2, 2), "image": (cmd_image, 2, 2),
                "unpack": (cmd_unpack, 2, 2), "check": (cmd_check, 4, 5),
                "timing": (cmd_timing, 4, 5)}
    if len(argv) < 2 or argv[1] not in commands or not (
            commands[argv[1]][1] <= len(argv) - 2 <= commands[argv[1]][2]):
        print(__doc__, file=sys.stderr)
        return 2
    return commands[argv[1]][0](*argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
