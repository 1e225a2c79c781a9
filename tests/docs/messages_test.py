#!/usr/bin/env python3
"""The messages the documents quote are messages the program prints.

The user guide's troubleshooting table (its first column) and the DIAGNOSTICS
section of ucodepush(8) quote the program's messages, with placeholders such as
/dev/sgN, REV or fleet.cfs where the program fills something in. Each quoted
message must be one of the program's own texts: a format string of the built
binary whose conversions (%s, %d, %02x, ...) stand for the placeholders, or a
system error in perror form (a label of the program, or one it composes of its
own text and a name such as a file it fills in, ": ", the C library's text for
an errno). A message the program no longer prints, or prints in other
words, fails here.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from docs_support import read_lines, report, roff_text  # noqa: E402 pylint: disable=wrong-import-position

CONVERSION = re.compile(r"%[-+ #0-9.]*(?:hh|h|ll|l|z|j|t)?[sdiuxXc]")


def binary_strings(path, shortest=4):
    with open(path, "rb") as f:
        data = f.read()
    return {m.group().decode().rstrip("\n ")
            for m in re.finditer(rb"[\t\n\x20-\x7e]{%d,}" % shortest, data)}


def format_regex(fmt):
    out, pos, literal = [], 0, 0
    for m in CONVERSION.finditer(fmt):
        text = fmt[pos:m.start()].replace("%%", "%")
        out.append(re.escape(text))
        literal += len(text.strip())
        out.append(".+?")
        pos = m.end()
    text = fmt[pos:].replace("%%", "%")
    out.append(re.escape(text))
    literal += len(text.strip())
    return re.compile("".join(out)), literal


def program_texts(strings):
    """Regexes of the format strings, with and without a leading "%s: " label."""
    regexes = []
    for s in strings:
        for line in s.split("\n"):
            line = line.strip()
            for fmt in (line, line[4:] if line.startswith("%s: ") else None):
                if not fmt:
                    continue
                regex, literal = format_regex(fmt)
                if literal >= 6:  # "%s" alone would match anything
                    regexes.append(regex)
    return regexes


def label_heads(path):
    """Texts of the binary that end with a blank: heads of labels the program
    composes with a name it fills in ("--report " + the file name)."""
    with open(path, "rb") as f:
        data = f.read()
    whole_text = rb"(?<![\x20-\x7e])([\x20-\x7e]{3,} )\x00"
    return {m.group(1).decode() for m in re.finditer(whole_text, data)}


def is_perror(message, strings, heads, errors):
    label, sep, reason = message.partition(": ")
    if not sep or reason not in errors:
        return False
    if label in strings:
        return True
    # A composed label: one of the program's heads, then one word.
    head, blank, name = label.rpartition(" ")
    return bool(blank) and bool(name) and " " not in name and head + " " in heads


def guide_messages(path):
    """(line number, message) of the first column of the troubleshooting table."""
    found, lines, inside = [], read_lines(path), False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            inside = "Troubleshooting" in line
        if inside and line.startswith("| `"):
            first = line.strip().strip("|").split("|")[0]
            found += [(number, m) for m in re.findall(r"`([^`]+)`", first)]
    return found


def man_messages(path):
    """(line number, message) of the tags of the DIAGNOSTICS section."""
    found, lines, inside = [], read_lines(path), False
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            inside = line.strip() == ".SH DIAGNOSTICS"
        if inside and number >= 2 and lines[number - 2].strip() == ".TP":
            m = re.match(r'^\.B\s+"(.*)"\s*$', line)
            if not m:
                raise SystemExit(f"FAIL: {path}:{number}: a DIAGNOSTICS tag is not one quoted "
                                 f".B message: {line}")
            found.append((number, roff_text(m.group(1))))
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source-dir", required=True)
    p.add_argument("--ucodepush", required=True)
    args = p.parse_args()
    strings = binary_strings(args.ucodepush)
    heads = label_heads(args.ucodepush)
    regexes = program_texts(strings)
    errors = {os.strerror(e) for e in range(1, 134)}
    docs = [("docs/user-guide.md", guide_messages), ("man/ucodepush.8.in", man_messages)]
    bad, count = [], 0
    for name, reader in docs:
        messages = reader(os.path.join(args.source_dir, name))
        if not messages:
            bad.append(f"{name}: no quoted messages found")
        for number, message in messages:
            count += 1
            if any(r.fullmatch(message) for r in regexes):
                continue
            if is_perror(message, strings, heads, errors):
                continue
            bad.append(f"{name}:{number}: the program prints no message like\n    {message}")
    return report(bad, "Quote the program's messages as it prints them (placeholders for "
                       "what it fills in).", f"{count} quoted messages, each one the program prints")


if __name__ == "__main__":
    sys.exit(main())
