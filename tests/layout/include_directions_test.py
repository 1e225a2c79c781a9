#!/usr/bin/env python3
"""scripts/check-includes against a small tree that breaks each rule once
(and keeps it everywhere else): every offending include is named with its
FILE:LINE, nothing else is, and the status is 1.

Usage: include_directions_test.py CHECKER SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys

# path -> lines; a line ending in "  # bad" must be reported.
TREE = {
    "src/cfs/cfs.h": [],
    "src/cfs/rules.cpp": [
        '#include "cfs/cfs.h"',
        '#include "build_config.h"',
        "#include <zlib.h>",
        '#include "sg/sg.h"  # bad',
        '  #  include "ata/ata.h"  # bad',
    ],
    "src/sg/sg.h": ['#include "build_config.h"'],
    "src/sg/sg_io.cpp": [
        '#include "sg/sg.h"',
        '#include "ata/ata.h"  # bad',
        '#include "../driver/driver.h"  # bad',
        '#include "cfs/cfs.h"  # bad',
    ],
    "src/ata/ata.h": ['#include "sg/sg.h"'],
    "src/ata/identify.cpp": [
        '#include "ata/ata.h"',
        '#include "sg/sg.h"',
        '#include "cfs/cfs.h"  # bad',
        "#include <driver/driver.h>  # bad",
    ],
    "src/driver/driver.h": ['#include "sg/sg.h"', '#include "ata/ata.h"', '#include "cfs/cfs.h"'],
    "src/driver/main.cpp": ['#include "driver/driver.h"', '#include "sim.h"  # bad',
                            '#include "cfs_write/cfs_write.h"  # bad'],
    "tools/tool.cpp": ['#include "cfs/cfs.h"', '#include "helper.h"',
                       '#include "driver/driver.h"  # bad'],
    "tools/helper.h": [],
    "tools/cfs_write/cfs_write.h": ['#include "cfs/cfs.h"'],
    "sim/sim.h": ['#include <scsi/sg.h>'],
    "sim/log.cpp": ['#include "sim.h"', '#include "build_config.h"',
                    '#include "driver/driver.h"  # bad'],
    "src/driver/notes.txt": ['#include "sim.h"'],  # not a source file
}

RULES = {
    "src/cfs": "src/cfs includes of ours only src/cfs",
    "src/sg": "src/sg includes of ours only src/sg",
    "src/ata": "src/ata includes of ours only src/ata, src/sg",
    "src/driver": "src/driver includes of ours only src/ata, src/cfs, src/driver, src/sg",
    "tools": "tools includes nothing of src/driver",
    "sim": "sim includes nothing of src/driver",
}
AREA_ORDER = sorted(RULES)


def area(path):
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] == "src" else parts[0]


def reached(path, name):
    """Where the test tree's include leads (every bad one names a file)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if beside in TREE:
        return beside
    for root in ("src", "tools", "sim"):
        candidate = os.path.normpath(os.path.join(root, name))
        if candidate in TREE:
            return candidate
    raise AssertionError(f"{path}: {name} names no file of the test tree")


def expected():
    lines = []
    for path in sorted(TREE, key=lambda p: (AREA_ORDER.index(area(p)), p)):
        for number, text in enumerate(TREE[path], 1):
            if not text.endswith("  # bad"):
                continue
            written = text[: -len("  # bad")].split("include", 1)[1].strip()
            target = reached(path, written[1:-1])
            lines.append(f"{path}:{number}: #include {written} reaches {target}: {RULES[area(path)]}")
    return lines


def main():
    checker, scratch = sys.argv[1], sys.argv[2]
    top = os.path.join(scratch, "tree")
    shutil.rmtree(top, ignore_errors=True)
    for path, lines in TREE.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("".join(line.replace("  # bad", "") + "\n" for line in lines))
    run = subprocess.run([sys.executable, checker, top], capture_output=True, text=True,
                         check=False)
    want = expected()
    failures = []
    if run.stdout.splitlines() != want:
        failures.append("output differs:\n--- expected\n" + "\n".join(want) + "\n--- got\n" +
                        run.stdout)
    if run.returncode != 1:
        failures.append(f"exit status {run.returncode}, expected 1; stderr: {run.stderr}")
    if f"{len(want)} include(s)" not in run.stderr:
        failures.append(f"stderr does not count {len(want)} includes: {run.stderr}")
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print(f"ok: {len(want)} offending includes named, none else")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
