#!/usr/bin/env python3
"""The reports the driver tests kept, against docs/report.schema.json.

Each REPORTS/NAME.jsonl is a complete report of one run and NAME.status the
status that run ended with. Every line must parse and validate against the
schema (JSON Schema draft 2020-12); the run record must be the last line and
the only one, and agree with the drive records before it (drives, counts,
worst, dry_run) and with the status. No report at all is a failure: the
tests that write them did not run.
"""

import argparse
import glob
import json
import os
import sys

import jsonschema

# The run record's "worst", from the worst outcome on.
ORDER = ["failed", "nothing-deferred", "unchanged", "revision-not-in-rules", "model-not-in-rules",
         "no-rule", "needs-update", "planned", "deferred", "up-to-date", "skipped", "listed",
         "activated", "updated"]


def check(path, validator):
    problems = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    records = []
    for number, line in enumerate(lines, 1):
        try:
            record = json.loads(line)
        except json.JSONDecodeError as e:
            problems.append(f"line {number}: not JSON ({e})")
            continue
        for error in validator.iter_errors(record):
            problems.append(f"line {number}: {error.message}")
        records.append(record)
    if not records or records[-1].get("record") != "run":
        return problems + ["the last line is not the run record"]
    drives, run = records[:-1], records[-1]
    if any(r.get("record") != "drive" for r in drives):
        problems.append("a run record before the last line")
    counts = {}
    for r in drives:
        counts[r.get("outcome")] = counts.get(r.get("outcome"), 0) + 1
    if run.get("drives") != len(drives):
        problems.append(f"drives {run.get('drives')}, but {len(drives)} drive records")
    if run.get("counts") != counts:
        problems.append(f"counts {run.get('counts')}, but the drive records give {counts}")
    worst = min(counts, key=ORDER.index) if counts else None
    if run.get("worst") != worst:
        problems.append(f"worst {run.get('worst')}, but the drive records give {worst}")
    if any(r.get("dry_run") != run.get("dry_run") for r in drives):
        problems.append("dry_run differs between records")
    with open(os.path.splitext(path)[0] + ".status", encoding="utf-8") as f:
        status = int(f.read())
    if run.get("exit_code") != status:
        problems.append(f"exit_code {run.get('exit_code')}, but the run ended with {status}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--reports", required=True)
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    reports = sorted(glob.glob(os.path.join(args.reports, "*.jsonl")))
    if not reports:
        print(f"FAIL: no report in {args.reports}", file=sys.stderr)
        return 1
    failed = 0
    for path in reports:
        for problem in check(path, validator):
            print(f"FAIL: {os.path.basename(path)}: {problem}", file=sys.stderr)
            failed += 1
    print(f"{len(reports)} reports checked, {failed} problem(s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
