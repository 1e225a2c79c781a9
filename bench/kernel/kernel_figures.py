#!/usr/bin/env python3
"""Figures of the real-stack benchmark, from the traces its guest sent back.

  kernel_figures.py RESULTS RUNS   prints the figures as JSON

Each run of a tool lies between two trace markers ("bench-begin TAG",
"bench-end TAG RC"); the SCSI commands dispatched to the drive in between
are that run's commands. Wall time is the span between the markers.
"""

import json
import os
import re
import statistics
import sys

LINE = re.compile(r"\s(\d+\.\d+): (\w+): (.*)$")
ADDR = re.compile(r"host_no=(\d+) channel=(\d+) id=(\d+) lun=(\d+)")
RAW = re.compile(r"raw=([0-9a-f]{2})")


def read_info(results):
    info = {}
    with open(os.path.join(results, "bench-info")) as f:
        for line in f:
            k, _, v = line.strip().partition(" ")
            info[k] = v
    return info


def one_run(path, address):
    begin = end = rc = None
    commands = 0
    writes = 0
    first_write = last_write_done = None
    # The wait after a download: from the completion of its last WRITE
    # BUFFER to the dispatch of the command after it (ucodepush's TEST UNIT
    # READY, sent one second later); none when nothing follows the writes.
    wait = None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.search(line)
            if not m:
                continue
            t, event, rest = float(m.group(1)), m.group(2), m.group(3)
            if event == "tracing_mark_write":
                words = rest.split()
                if words and words[0] == "bench-begin":
                    begin = t
                elif words and words[0] == "bench-end":
                    end, rc = t, int(words[2])
                continue
            a = ADDR.search(rest)
            if not a or ":".join(a.groups()) != address or begin is None or end is not None:
                continue
            op = RAW.search(rest)
            is_write = op is not None and op.group(1) == "3b"
            if event == "scsi_dispatch_cmd_start":
                commands += 1
                if not is_write and wait is None and last_write_done is not None:
                    wait = t - last_write_done
                if is_write:
                    wait = None  # a command between two writes is not the wait
                    writes += 1
                    if first_write is None:
                        first_write = t
            elif event == "scsi_dispatch_cmd_done" and is_write:
                last_write_done = t
    if begin is None or end is None:
        raise ValueError("%s: the run's trace markers are missing" % path)
    run = {"wall_s": end - begin, "rc": rc, "commands": commands, "write_buffer_commands": writes,
           "wait_after_download_s": wait or 0.0}
    if first_write is not None and last_write_done is not None:
        run["write_phase_s"] = last_write_done - first_write
    return run


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results, runs = argv[1], int(argv[2])
    info = read_info(results)
    figures = {"status": "ok", "info": info, "tools": {}}
    problems = []
    for tool in ("ours", "peer"):
        rs = []
        for i in range(1, runs + 1):
            r = one_run(os.path.join(results, "bench-%s-%d.trace" % (tool, i)), info["address"])
            out = open(os.path.join(results, "bench-%s-%d.out" % (tool, i)),
                       errors="replace").read()
            if r["rc"] != 0 or (tool == "ours" and "SUCCESSFUL" not in out):
                problems.append("%s run %d failed (exit %s): %s" % (tool, i, r["rc"], out[-300:]))
            rs.append(r)
        med = lambda k: statistics.median(r[k] for r in rs if k in r) if any(k in r for r in rs) else None
        figures["tools"][tool] = {
            "runs": rs,
            "median_wall_s": med("wall_s"),
            "median_commands": med("commands"),
            "median_write_buffer_commands": med("write_buffer_commands"),
            "median_wall_per_command_s": statistics.median(r["wall_s"] / r["commands"] for r in rs
                                                           if r["commands"]),
            "median_wait_after_download_s": med("wait_after_download_s"),
            "median_wall_per_command_without_wait_s": statistics.median(
                (r["wall_s"] - r["wait_after_download_s"]) / r["commands"] for r in rs
                if r["commands"]),
            "median_write_phase_s": med("write_phase_s"),
            "median_write_phase_per_write_s": statistics.median(
                r["write_phase_s"] / r["write_buffer_commands"] for r in rs
                if r.get("write_phase_s") and r["write_buffer_commands"]),
        }
    if problems:
        figures["status"] = "failed"
        figures["problems"] = problems
    json.dump(figures, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
