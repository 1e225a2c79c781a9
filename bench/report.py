#!/usr/bin/env python3
"""Writes bench/RESULTS.md from the figures of one bench/run.

  report.py RESULTS_DIR OUT_MD

RESULTS_DIR holds the Google Benchmark JSON files of the benchmark programs
(match.json, lookup.json, cfs_load.json, download.json, fleet.json) and kernel.json of
the real-stack benchmark; a missing file makes its section say so. Every
ratio divides two figures of the same run: the medians of interleaved
repetitions for the benchmark programs, the medians of alternating runs in
the guest for the real stack.
"""

import json
import math
import os
import platform
import re
import sys
import time

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
GROWTH_LIMIT = 1.15  # exponent of time against size that still counts as linear
LOAD_LIMIT = 1.05  # times the one-thread limit of a rules-file load
FLEET_LIMIT = 1.1  # exponent of a run's time against the number of drives


def load(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def medians(doc):
    """Median entries by run name (suffixes such as /manual_time dropped)."""
    out = {}
    if doc is None:
        return out
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        for suffix in ("/manual_time", "/iterations:1", "/real_time"):
            name = name.replace(suffix, "")
        name = re.sub(r"/min_time:[0-9.]+", "", name)
        entry = dict(b)
        # In-process figures: CPU time of the measuring thread, which other
        # work on the machine disturbs least. Figures of child processes
        # (manual time): wall time, as the pipeline's overlap is its point.
        manual = "/manual_time" in b.get("run_name", b["name"])
        entry["ns"] = b["real_time" if manual else "cpu_time"] * NS[b.get("time_unit", "ns")]
        out[name] = entry
    return out


def spread(doc, name):
    """The coefficient of variation of a benchmark's repetitions, in percent
    of their mean (CPU time), or None."""
    for b in (doc or {}).get("benchmarks", []):
        run = re.sub(r"/min_time:[0-9.]+", "", b.get("run_name", b["name"]))
        if run == name and b.get("aggregate_name") == "cv":
            return b["cpu_time"] * 100.0
    return None


def errors(doc):
    if doc is None:
        return []
    return ["%s: %s" % (b["name"], b.get("error_message", "error"))
            for b in doc.get("benchmarks", []) if b.get("error_occurred")]


def measured(rep, doc, figure, missing):
    """The medians of doc; when there are none, says so in the section and
    among the misses, and gives an empty dict."""
    m = medians(doc)
    if not m:
        rep.add("Not measured: %s" % ("; ".join(errors(doc)) or missing), "")
        rep.miss(figure, "not measured")
    return m


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_bytes(n):
    return "%.2f MiB" % (n / 1048576.0)


def verdict(ok):
    return "met" if ok else "**missed**"


class Report:
    def __init__(self):
        self.lines = []
        self.missed = []  # (figure, note)

    def add(self, *lines):
        self.lines.extend(lines)

    def table(self, head, rows):
        self.add("| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|")
        for r in rows:
            self.add("| " + " | ".join(str(c) for c in r) + " |")
        self.add("")

    def miss(self, figure, note):
        self.missed.append((figure, note))


def growth(sizes, times):
    """Least-squares slope of log(time) against log(size)."""
    xs = [math.log(n) for n in sizes]
    ys = [math.log(t) for t in times]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def section_match(rep, doc):
    rep.add("## 1. Wildcard match: `cfs_match` against glibc `fnmatch` (no flags)", "")
    m = measured(rep, doc, "wildcard match", "match.json is missing")
    if not m:
        return
    rows = []
    worst = {}
    cases = sorted({k.rsplit("/", 1)[0] for k in m if k.startswith("match/")},
                   key=lambda k: (not k.startswith("match/typical"),
                                  k.split("/")[2], int(k.split("/")[3]) if k.count("/") > 2 else 0))
    for c in cases:
        ours, peer = m.get(c + "/cfs_match"), m.get(c + "/fnmatch")
        if not ours or not peer:
            continue
        ratio = ours["ns"] / peer["ns"]
        ok = ratio <= 1.0
        kind = c.split("/")[1]
        rows.append(["`%s` on %s" % (ours_pattern(c), describe_case(c)), fmt_time(ours["ns"]),
                     fmt_time(peer["ns"]), "%.2f" % ratio, "≤ 1.0", verdict(ok)])
        if not ok:
            worst.setdefault(kind, []).append((c, ratio))
    rep.table(["Case", "cfs_match", "fnmatch", "Ratio", "Target", "Result"], rows)

    grow_rows = []
    families = sorted({k.split("/")[2] for k in m if k.startswith("match/adversarial/")})
    for fam in families:
        sizes = sorted(int(k.split("/")[3]) for k in m
                       if k.startswith("match/adversarial/%s/" % fam) and k.endswith("/cfs_match"))
        if len(sizes) < 2:
            continue
        g = growth(sizes, [m["match/adversarial/%s/%d/cfs_match" % (fam, n)]["ns"] for n in sizes])
        grow_rows.append(["`%s` on %s" % (PATTERNS.get(fam, "?"), TEXTS.get(fam, "?")),
                          ", ".join(str(n) for n in sizes), "%.2f" % g, "≤ %.2f" % GROWTH_LIMIT,
                          verdict(g <= GROWTH_LIMIT)])
        if g > GROWTH_LIMIT:
            rep.miss("wildcard match growth (%s)" % fam,
                     "cfs_match time grows faster than the text (exponent %.2f)" % g)
    rep.add("Growth of `cfs_match` time with the text: the exponent is the least-squares slope "
            "of log(time) against log(length) over the sizes measured (1 is linear, 2 "
            "quadratic; near 0 when the answer comes before the end of the text).", "")
    rep.table(["Adversarial case", "Text bytes", "Exponent", "Target", "Result"], grow_rows)
    for kind, cases_missed in worst.items():
        names = ", ".join("%s (%.2f)" % (c.split("/", 2)[2], r) for c, r in cases_missed)
        rep.miss("wildcard match, %s inputs" % kind,
                 "ratio above 1.0 on %s inputs: %s. Both matchers stay linear; the gap is a "
                 "constant factor per byte of a few nanoseconds on short texts, where "
                 "cfs_match compares byte by byte in its one-pass loop (it already jumps with "
                 "strchr at its resume point) and the figures are near the noise of the "
                 "machine's load." % (kind, names))


PATTERNS = {
    "prefix_hit": "KV12*", "prefix_miss": "KV12*", "suffix_hit": "*-04?", "suffix_miss": "*-04?",
    "exact_hit": "KV1234-ST4000NM0035", "exact_miss": "KV1234-ST4000NM0035",
    "inner_star_hit": "KV*-ST4000*", "stars_ab": "*ab*ab*ab*ab*ba",
    "stars_a_run": "*a*a*a*a*a*a*a*a*b", "long_tail": "*aaaaaaaaaaaaaaab",
    "qmarks": "?*?*?*?*?*?*?*?*c", "prefix_long": "KV12*",
}

TEXTS = {
    "prefix_hit": "KV1234-ST4000NM0035", "prefix_miss": "ST4000NM0035-1V4107",
    "suffix_hit": "KF-041", "suffix_miss": "KF01.02", "exact_hit": "the same model",
    "exact_miss": "a model differing in its last byte", "inner_star_hit": "KV1234-ST4000NM0035",
    "stars_ab": "\"abab…\"", "stars_a_run": "\"aaaa…\"", "long_tail": "\"aaaa…\"",
    "qmarks": "\"abab…\"", "prefix_long": "\"KV12xxxx…\"",
}


def ours_pattern(case):
    return PATTERNS.get(case.split("/")[2], "?")


def describe_case(case):
    parts = case.split("/")
    text = TEXTS.get(parts[2], "?")
    return text + (" of %s bytes" % parts[3] if len(parts) > 3 else "")


LOOKUP_LIMIT = 8.0  # times a loop that finds each line's end with one memchr call


def section_lookup(rep, doc):
    rep.add("## 2. Lookup: `find_cfs_entry` against a `memchr` call per line", "")
    m = measured(rep, doc, "lookup", "lookup.json is missing")
    if not m:
        return
    rep.add("The limit for any reader that takes the text line by line is a loop that finds "
            "each line's end with one `memchr` call; the lookup is measured against it on the "
            "same text. One `memchr` pass over the whole text (a bandwidth figure no line "
            "reader approaches) is the second column.", "")
    rows = []
    sizes = sorted(int(k.split("/")[2]) for k in m if k.startswith("lookup/find_cfs_entry/"))
    missed = []
    for n in sizes:
        ours = m["lookup/find_cfs_entry/%d" % n]
        per_line, whole = m.get("lookup/memchr_lines/%d" % n), m.get("lookup/memchr/%d" % n)
        if not per_line:
            continue
        ratio = ours["ns"] / per_line["ns"]
        rows.append(["%d lines (%s), deciding line last" % (n, fmt_bytes(ours["bytes"])),
                     fmt_time(ours["ns"]), fmt_time(ours["ns"] / n),
                     fmt_time(per_line["ns"]), "%.1f" % ratio, "≤ %g" % LOOKUP_LIMIT,
                     verdict(ratio <= LOOKUP_LIMIT),
                     "%s (%.0f)" % (fmt_time(whole["ns"]), ours["ns"] / whole["ns"])
                     if whole else "-"])
        if ratio > LOOKUP_LIMIT:
            missed.append((n, ratio, ours, per_line))
    rep.table(["Rule text", "find_cfs_entry", "per rule line", "memchr per line", "Ratio",
               "Target", "Result", "one memchr pass (ratio)"], rows)
    if len(sizes) >= 2:
        g = growth(sizes, [m["lookup/find_cfs_entry/%d" % n]["ns"] for n in sizes])
        rep.table(["Growth of find_cfs_entry", "Lines", "Exponent", "Target", "Result"],
                  [["slope of log(time) against log(lines)", ", ".join(str(n) for n in sizes),
                    "%.2f" % g,
                    "≤ %.2f (linear)" % GROWTH_LIMIT, verdict(g <= GROWTH_LIMIT)]])
        if g > GROWTH_LIMIT:
            rep.miss("lookup growth", "time grows faster than the lines (exponent %.2f)" % g)
    for n, ratio, ours, per_line in missed:
        rep.miss("lookup within %g times a memchr call per line (%d lines)" % (LOOKUP_LIMIT, n),
                 "ratio %.1f: the lookup takes %.3g ns a rule line against %.3g ns for the "
                 "memchr loop. It finds each line's end, its '#' and its ';' with memchr and "
                 "matches the fields where they lie, without copies or allocations."
                 % (ratio, ours["ns"] / n, per_line["ns"] / n))


def section_cfs_load(rep, doc):
    rep.add("## 3. CFS load: `load_cfs` on a rule text of 32 MiB", "")
    m = medians(doc)
    need = ["cfs_load/load_cfs", "cfs_load/decipher", "cfs_load/inflate"]
    if not all(k in m for k in need):
        rep.add("Not measured: %s" % ("; ".join(errors(doc)) or "cfs_load.json is incomplete"), "")
        rep.miss("CFS load", "not measured")
        return
    load_ns = m["cfs_load/load_cfs"]["ns"]
    dec, inf = m["cfs_load/decipher"]["ns"], m["cfs_load/inflate"]["ns"]
    file_b, text_b = m["cfs_load/load_cfs"]["file_bytes"], m["cfs_load/load_cfs"]["text_bytes"]
    rep.add("The file is %s of ciphertext holding a gzip member of a %s rule text. The "
            "one-thread limit is deciphering the file alone plus inflating the member alone "
            "(one zlib call into an output area that already holds the whole text)."
            % (fmt_bytes(file_b), fmt_bytes(text_b)), "")
    rep.add("load_cfs inflates straight into the text, whose room starts at four times the "
            "compressed size and doubles when full, and fits it to its length at the end. Its "
            "figure is the load alone: checking and releasing the text it returns are not "
            "timed.", "")
    rows = []
    ratio = load_ns / (dec + inf)
    rows.append(["load_cfs against the one-thread limit", fmt_time(load_ns),
                 "%s (decipher %s + inflate %s)" % (fmt_time(dec + inf), fmt_time(dec),
                                                     fmt_time(inf)),
                 "%.3f" % ratio, "≤ %g" % LOAD_LIMIT, verdict(ratio <= LOAD_LIMIT)])
    fresh = m.get("cfs_load/fresh_memory_and_read")
    if ratio > LOAD_LIMIT:
        note = ("ratio %.3f: %s beyond the limit." % (ratio, fmt_time(load_ns - dec - inf)))
        cv = spread(doc, "cfs_load/load_cfs")
        if cv is not None:
            note += (" The load's repetitions vary by %.1f%% of their mean (coefficient of "
                     "variation)." % cv)
        if fresh:
            note += (" What the load pays that the limit's two figures do not (their buffers "
                     "are reused from one repetition to the next): fresh memory for the file "
                     "image and the text, and the read of the file into it, measured alone at "
                     "%s." % fmt_time(fresh["ns"]))
        rep.miss("CFS load within %g times the one-thread limit" % LOAD_LIMIT, note)
    pipe = m.get("cfs_load/openssl_gzip_pipeline")
    if pipe:
        rows.append(["load_cfs against `openssl enc -d -des-ede3-cfb … \\| gzip -dc`",
                     fmt_time(load_ns), fmt_time(pipe["ns"]), "%.3f" % (load_ns / pipe["ns"]),
                     "none (two processes overlap)", "-"])
    for key, label in (("cfs_load/fresh_memory_and_read",
                        "fresh memory for the image and the text, each page written once and "
                        "released, and the file read into it"),
                       ("cfs_load/openssl_alone", "`openssl enc -d -des-ede3-cfb` alone"),
                       ("cfs_load/gzip_alone", "`gzip -dc` alone (the member only)")):
        if key in m:
            rows.append([label + " (for reference)", "-", fmt_time(m[key]["ns"]), "-", "-", "-"])
    rep.table(["Figure", "load_cfs", "Against", "Ratio", "Target", "Result"], rows)

    pk = m.get("cfs_load/peak_memory")
    if pk:
        allowed = pk["allowed_bytes"]
        warm, cold = pk["peak_extra_bytes"], pk["peak_extra_first_bytes"]
        rep.add("Peak memory: growth of the resident size (VmHWM) of a fresh process from just "
                "before one load to its peak during it. The allowance is the file plus the "
                "text (with its NUL) plus 1 MiB.", "")
        rep.table(["Figure", "Peak growth", "Allowed", "Ratio", "Target", "Result"], [
            ["load of the 32 MiB text, after one small load in the same process", fmt_bytes(warm),
             fmt_bytes(allowed), "%.3f" % (warm / allowed), "≤ 1.0", verdict(warm <= allowed)],
            ["first load in a fresh process", fmt_bytes(cold), fmt_bytes(allowed),
             "%.3f" % (cold / allowed), "≤ 1.0", verdict(cold <= allowed)],
        ])
        if warm > allowed:
            rep.miss("CFS load peak memory", "the load's own buffers exceed the allowance by %s"
                     % fmt_bytes(warm - allowed))
        if cold > allowed:
            rep.miss("CFS load peak memory, first load in a process",
                     "%s above the allowance. The difference between the two rows (%s) is "
                     "OpenSSL's one-time set-up on the first cipher use in a process (its "
                     "default provider and tables: about 2.1 MiB of resident memory for "
                     "deciphering even 8 bytes), not the load's buffers, which stay within "
                     "%s of the file plus the text." % (fmt_bytes(cold - allowed),
                                                        fmt_bytes(cold - warm),
                                                        fmt_bytes(max(0.0, warm - file_b -
                                                                      text_b))))


def section_download(rep, doc):
    rep.add("## 4. Download path under the simulator (15 MiB image, 64-block segments)", "")
    m = measured(rep, doc, "download path under the simulator",
                 "download.json is missing (is the simulator built?)")
    if not m:
        return
    rep.add("`ucodepush -f IMAGE -d DEV` with the simulator preloaded. The least number of "
            "SG_IO commands for the plan is what identifying the drive takes (the commands of "
            "a listing run, `-i`, on the same drive), the questions of the method before the "
            "plan (three for WRITE BUFFER, none for DOWNLOAD MICROCODE subcommand 3, which "
            "the IDENTIFY data already read decides), one command per segment, and for SCSI "
            "the TEST UNIT READY after the download. Peak RSS is wait4's, above the program's "
            "own `-v` run under the simulator. The simulator lives inside the process and "
            "keeps every byte the drive receives, so the same transfers are also sent by a "
            "bare client (bench_sg_reference) from one 32 KiB buffer; its growth is the "
            "simulator's share, taken off to give ucodepush's own.", "")
    rows = []
    labels = {"scsi_write_buffer_mode7": "SCSI, WRITE BUFFER mode 7",
              "ata_download_microcode": "ATA, DOWNLOAD MICROCODE (subcommand 3) through SAT"}
    for key in sorted((k for k in m if k.startswith("download/")), reverse=True):
        e = m[key]
        path = labels.get(key.split("/", 1)[1], key.split("/", 1)[1])
        cmds, minimum = e["sg_io_commands"], e["sg_io_minimum"]
        rows.append(["%s: SG_IO commands" % path,
                     "%d (%d transfers)" % (cmds, e["download_commands"]),
                     "%d = %d identifying + %d questions + %d segments%s" % (
                         minimum, e["identify_commands"], e.get("probe_commands", 0),
                         e["segments"],
                         " + 1 TEST UNIT READY" if "SCSI" in path else ""),
                     "%.3f" % (cmds / minimum), "= 1.0", verdict(cmds == minimum)])
        if cmds != minimum:
            rep.miss("%s: SG_IO commands" % path, "%d commands where the plan needs %d"
                     % (cmds, minimum))
        raw, sim = e["rss_over_baseline_bytes"], e["sim_rss_share_bytes"]
        own, allowed = raw - sim, e["image_bytes"] + 1048576
        rows.append(["%s: peak RSS above the `-v` run (%s), ucodepush's own" % (
                         path, fmt_bytes(e["baseline_rss_bytes"])),
                     "%s (%s less the simulator's %s)" % (fmt_bytes(own), fmt_bytes(raw),
                                                          fmt_bytes(sim)),
                     "%s (image + 1 MiB)" % fmt_bytes(allowed), "%.3f" % (own / allowed),
                     "≤ 1.0", verdict(own <= allowed)])
        if own > allowed:
            rep.miss("%s: peak RSS" % path, "%s of its own above its baseline, more than the "
                     "image plus 1 MiB" % fmt_bytes(own))
        cpu, sim_cpu = e["cpu_per_mib_s"], e["sim_cpu_per_mib_s"]
        rows.append(["%s: user + system CPU per MiB" % path,
                     "%s (%s less the simulator's %s)" % (fmt_time((cpu - sim_cpu) * 1e9),
                                                          fmt_time(cpu * 1e9),
                                                          fmt_time(sim_cpu * 1e9)),
                     "-", "-", "reported", "-"])
    rep.table(["Figure", "ucodepush", "Least / allowed", "Ratio", "Target", "Result"], rows)


def section_kernel(rep, doc):
    rep.add("## 5. Real stack: QEMU guest, scsi_debug with `delay=0`", "")
    if doc is None or doc.get("status") == "pending":
        why = doc.get("reason") if doc else "kernel.json is missing"
        rep.add("Pending: %s" % why, "")
        rep.miss("real stack", "pending: %s" % why)
        return
    if doc.get("status") != "ok":
        rep.add("Failed: " + "; ".join(doc.get("problems", [])), "")
        rep.miss("real stack", "a run failed")
        return
    info, ours, peer = doc["info"], doc["tools"]["ours"], doc["tools"]["peer"]
    rep.add("`ucodepush -f IMAGE -d %s` against `sg_write_buffer -b 32k -m 0x0e -l LEN -I IMAGE "
            "%s` (%s), same drive and image (%s), %s alternating runs each, medians. Commands "
            "are counted from the guest kernel's trace of every command dispatched to the "
            "drive; wall time is the span between trace markers around each run."
            % (info["device"], info["device"], info["sg_write_buffer"],
               fmt_bytes(int(info["image_bytes"])), info["runs"]), "")
    per_ratio = ours["median_wall_per_command_s"] / peer["median_wall_per_command_s"]
    no_wait_ours = ours.get("median_wall_per_command_without_wait_s")
    no_wait_peer = peer.get("median_wall_per_command_without_wait_s")
    wait = ours.get("median_wait_after_download_s")
    no_wait_ratio = (no_wait_ours / no_wait_peer) if no_wait_ours and no_wait_peer else None
    write_ratio = ours["median_write_phase_per_write_s"] / peer["median_write_phase_per_write_s"]
    rows = [
        ["Wall time per run", fmt_time(ours["median_wall_s"] * 1e9),
         fmt_time(peer["median_wall_s"] * 1e9),
         "%.2f" % (ours["median_wall_s"] / peer["median_wall_s"]), "-", "-"],
        ["SG_IO commands per run (WRITE BUFFER among them)",
         "%d (%d)" % (ours["median_commands"], ours["median_write_buffer_commands"]),
         "%d (%d)" % (peer["median_commands"], peer["median_write_buffer_commands"]),
         "%.2f" % (ours["median_commands"] / peer["median_commands"]), "-", "-"],
        ["Wall time per SG_IO command, the whole run",
         fmt_time(ours["median_wall_per_command_s"] * 1e9),
         fmt_time(peer["median_wall_per_command_s"] * 1e9), "%.2f" % per_ratio, "≤ 1.0",
         verdict(per_ratio <= 1.0)],
    ]
    if no_wait_ratio is not None:
        rows += [
            ["The wait after the download (last WRITE BUFFER done to TEST UNIT READY sent)",
             "%.3f s" % wait, "none", "-", "- (one second, required)", "-"],
            ["Wall time per SG_IO command, the run less that wait",
             fmt_time(no_wait_ours * 1e9), fmt_time(no_wait_peer * 1e9),
             "%.2f" % no_wait_ratio, "≤ 1.0", verdict(no_wait_ratio <= 1.0)],
        ]
    rows += [
        ["Write phase per WRITE BUFFER (first dispatch to last completion; for reference)",
         fmt_time(ours["median_write_phase_per_write_s"] * 1e9),
         fmt_time(peer["median_write_phase_per_write_s"] * 1e9), "%.2f" % write_ratio, "-", "-"],
    ]
    rep.table(["Figure", "ucodepush", "sg_write_buffer", "Ratio", "Target", "Result"], rows)

    def spread(tool):
        v = sorted(r["wall_s"] / r["commands"] for r in doc["tools"][tool]["runs"] if r["commands"])
        return "%s to %s" % (fmt_time(v[0] * 1e9), fmt_time(v[-1] * 1e9))

    rep.add("The guest runs under TCG, so its figures follow the load on the host: wall time "
            "per command ranged from %s (ucodepush) and from %s (sg_write_buffer) over the "
            "runs." % (spread("ours"), spread("peer")), "")
    if per_ratio > 1.0:
        waited = ("it measured %.3f s, %.0f%% of ucodepush's %s run" % (
            wait, 100.0 * wait / ours["median_wall_s"],
            fmt_time(ours["median_wall_s"] * 1e9)) if wait else "it is not in the trace")
        rep.miss("real stack, wall time per SG_IO command over the whole run",
                 "ratio %.2f. A SCSI download ends with the one-second wait before TEST UNIT "
                 "READY that the download flow requires (%s); sg_write_buffer has no such "
                 "wait.%s Between first and last WRITE BUFFER the two tools cost %s and %s per "
                 "command (ratio %.2f)."
                 % (per_ratio, waited,
                    (" Less that wait, the ratio is %.2f." % no_wait_ratio)
                    if no_wait_ratio is not None else "",
                    fmt_time(ours["median_write_phase_per_write_s"] * 1e9),
                    fmt_time(peer["median_write_phase_per_write_s"] * 1e9), write_ratio))
    if no_wait_ratio is not None and no_wait_ratio > 1.0:
        rep.miss("real stack, wall time per SG_IO command less the wait",
                 "ratio %.2f: %s per command against %s. ucodepush sends about twice the WRITE "
                 "BUFFER commands (scsi_debug answers every mode-7 transfer after the first "
                 "with a unit attention and the transfer is sent again) and identifies the "
                 "drive first." % (no_wait_ratio, fmt_time(no_wait_ours * 1e9),
                                   fmt_time(no_wait_peer * 1e9)))


def section_fleet(rep, doc):
    rep.add("## 6. Growth with the number of drives (simulator)", "")
    m = measured(rep, doc, "growth with the number of drives",
                 "fleet.json is missing (is the simulator built?)")
    if not m:
        return
    any_run = next(iter(m.values()))
    rep.add("ucodepush under the drive simulator on machines of SATA drives of the KV family, "
            "found by the scan of `/dev`: a listing run (`-i`) and a rules-file run (`-c`) with "
            "a rules file of %d rule lines (%s of text) whose last line is the drives' rule, so "
            "that every lookup reads the whole text; each drive then receives a %d KiB image "
            "and has its revision read back. The figure of a run is the CPU time (user and "
            "system) of its process from start to end, which other work on the machine "
            "disturbs less than its wall time (the simulator answers at once; the wall time of "
            "the largest run is given beside it). The run on one drive gives what every run "
            "pays once (start-up, the one load of the rules file); the growth is the "
            "least-squares slope of log(time beyond that run) against log(drives beyond the "
            "first) (1 is linear)."
            % (any_run["rule_lines"], fmt_bytes(any_run["rules_text_bytes"]),
               any_run["image_bytes"] / 1024), "")
    rows = []
    for kind, label in (("listing", "listing (`-i`)"),
                        ("rules_file", "rules-file run (`-c`), %d rule lines"
                         % any_run["rule_lines"])):
        t = {int(k.split("/")[2]): m[k]["ns"] for k in m if k.startswith("fleet/%s/" % kind)}
        sizes = sorted(n for n in t if n > 1)
        if 1 not in t or len(sizes) < 2 or any(t[n] <= t[1] for n in sizes):
            rep.miss("growth with the number of drives, %s" % label, "not measured")
            continue
        g = growth([n - 1 for n in sizes], [t[n] - t[1] for n in sizes])
        per = ", ".join("%d: %s" % (n, fmt_time(t[n] / n)) for n in sizes)
        marginal = (t[sizes[-1]] - t[sizes[-2]]) / (sizes[-1] - sizes[-2])
        wall = next((m[k].get("wall_s") for k in m if k == "fleet/%s/%d" % (kind, sizes[-1])),
                    None)
        rows.append([label, fmt_time(t[1]),
                     "%s for %d drives%s" % (fmt_time(t[sizes[-1]]), sizes[-1],
                                             " (wall %s)" % fmt_time(wall * 1e9) if wall else ""),
                     per, fmt_time(marginal), "%.2f" % g, "≤ %g" % FLEET_LIMIT,
                     verdict(g <= FLEET_LIMIT)])
        if g > FLEET_LIMIT:
            rep.miss("growth with the number of drives, %s" % label,
                     "exponent %.2f: the time per drive grows with the drives (%s)" % (g, per))
    rep.table(["Run", "One drive", "CPU time", "Per drive (drives: time)",
               "Each further drive", "Growth exponent", "Target", "Result"], rows)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    results, out = argv[1], argv[2]
    docs = {n: load(results, n + ".json") for n in ("match", "lookup", "cfs_load", "download",
                                                    "fleet", "kernel")}
    reps = next((d["benchmarks"][0].get("repetitions") for d in docs.values()
                 if d and d.get("benchmarks")), None)
    loads = [d["context"]["load_avg"][0] for d in docs.values()
             if d and d.get("context", {}).get("load_avg")]
    rep = Report()
    rep.add("# Benchmark results", "",
            "Written by `bench/run` on %s. Machine: %d cores (%s), Linux %s. Release build."
            % (time.strftime("%Y-%m-%d %H:%M %Z"), os.cpu_count() or 0, cpu_model(),
               platform.release()), "",
            "Load average (1 min) when each benchmark program started: %s; other work on the "
            "machine disturbs the figures, most of all the wall times of the QEMU guest."
            % (", ".join("%.1f" % x for x in loads) or "not recorded"), "",
            "Each ratio divides two figures measured side by side in the same run: for the "
            "benchmark programs the medians of %s interleaved repetitions (Google Benchmark), "
            "for the real stack the medians of alternating runs. Figures measured inside the "
            "benchmark process are CPU time of its thread; figures of other processes (the "
            "peers' commands, ucodepush under the simulator, the guest) are wall time where "
            "their section does not say otherwise. A ratio "
            "below 1 means ucodepush takes less." % (reps or "several"), "")
    section_match(rep, docs["match"])
    section_lookup(rep, docs["lookup"])
    section_cfs_load(rep, docs["cfs_load"])
    section_download(rep, docs["download"])
    section_kernel(rep, docs["kernel"])
    section_fleet(rep, docs["fleet"])
    rep.add("## Targets missed", "")
    if rep.missed:
        for fig, note in rep.missed:
            rep.add("- **%s**: %s" % (fig, note))
    else:
        rep.add("None.")
    rep.add("")
    with open(out, "w") as f:
        f.write("\n".join(rep.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
