#!/usr/bin/env python3
"""The exit statuses of ucodepush are documented once, in the EXIT STATUS
section of its manual page. The README and the user guide carry the same texts
in their tables, and the demo reads them from the page with
scripts/demo.d/exit-status. This test fails when any of them says something
else than the page as man renders it.

  README.md              | Code | Meaning |: the first sentence of each entry
  docs/user-guide.md     | Status | Meaning |: the whole entry
  scripts/demo.d/exit-status --all: tag, first sentence, whole entry

and the sentence after the list (which drive decides when a run handles
several) is in all of them. The program's --help lists the same exit
statuses, and every option of the page's OPTIONS section.
"""

import argparse
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from docs_support import read_lines, report  # noqa: E402 pylint: disable=wrong-import-position


def rendered_entries(page):
    """{tag: [sentences]} and the sentences after the list, as man shows them."""
    env = dict(os.environ, MANWIDTH="5000", LC_ALL="C", LANG="C", MAN_KEEP_FORMATTING="")
    try:
        text = subprocess.run(["man", "--warnings", "-l", page], env=env, check=True,
                              capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit("FAIL: man is not installed (package man-db)")
    lines = text.split("\n")
    try:
        start = lines.index("EXIT STATUS") + 1
    except ValueError:
        sys.exit(f"FAIL: {page} renders without an EXIT STATUS section")
    entries, after = {}, []
    for line in lines[start:]:
        if line and not line.startswith(" "):
            break  # next section heading
        if not line.strip():
            continue
        # A tagged paragraph: 7 blanks, the tag, its text from column 14 on.
        m = re.match(r"^ {7}(\S+) +(\S.*)$", line)
        if m and m.start(2) == 14 and not after:
            entries[m.group(1)] = sentences(m.group(2))
        elif not after:
            after = sentences(line.strip())
    if not entries:
        sys.exit(f"FAIL: no entries found in the EXIT STATUS section of {page}")
    return entries, after


def rendered_options(page):
    """Every option the OPTIONS section of the page names in its tags."""
    env = dict(os.environ, MANWIDTH="5000", LC_ALL="C", LANG="C", MAN_KEEP_FORMATTING="")
    lines = subprocess.run(["man", "-l", page], env=env, check=True, capture_output=True,
                           text=True).stdout.split("\n")
    start = lines.index("OPTIONS") + 1
    names = []
    body = []
    for line in lines[start:]:
        if line and not line.startswith(" "):
            break
        body.append(line)
    for i, line in enumerate(body):
        if not re.match(r"^ {7}-", line):
            continue
        # A tag: its text follows at column 14, on its line or the next one
        # (a paragraph goes on at column 7).
        following = next((n for n in body[i + 1:] if n.strip()), "")
        if len(line) > 14 and line[13] == " " and line[14] != " ":
            tag = line[7:13].strip()
        elif following.startswith(" " * 14):
            tag = line.strip()
        else:
            continue
        names += re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", tag)
    return names


def check_help(errors, program, page, entries):
    out = subprocess.run([program, "--help"], capture_output=True, text=True)
    if out.returncode != 0 or out.stderr:
        errors.append(f"ucodepush --help ended with {out.returncode}: {out.stderr.strip()}")
    text = out.stdout
    if "Exit status:" not in text:
        errors.append("ucodepush --help has no Exit status: list")
        return
    codes = []
    for line in text.split("Exit status:", 1)[1].split("\n")[1:]:
        m = re.match(r"^  (\S+)  ", line)
        if not m:
            break
        codes.append(m.group(1))
    if codes != list(entries):
        errors.append(f"ucodepush --help lists the exit statuses {codes}, the manual page "
                      f"{list(entries)}")
    for name in rendered_options(page):
        if not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", text):
            errors.append(f"ucodepush --help does not name the option {name} of the manual page")


def sentences(text):
    # troff puts two blanks after the end of a sentence that ends an input line.
    return [s.strip() for s in re.split(r"(?<=[.!?])  +", text.strip()) if s.strip()]


def markdown_plain(text):
    text = text.replace("`", "").replace("**", "")
    return re.sub(r"\s+", " ", text).strip()


def markdown_table(path, header):
    """{code: cell} of the table whose header row starts with `header`."""
    rows, lines = {}, read_lines(path)
    for i, line in enumerate(lines):
        if re.match(r"^\|\s*" + re.escape(header) + r"\s*\|\s*Meaning\s*\|", line):
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                cells = [c.strip() for c in row.strip().strip("|").split("|")]
                rows[cells[0].replace(" ", "").replace("`", "")] = (markdown_plain(cells[1]), row)
            return rows
    return None


def plain_paragraphs(path):
    return markdown_plain("\n".join(read_lines(path)))


def compare_table(errors, name, rows, entries, want):
    if rows is None:
        errors.append(f"{name}: no exit status table found")
        return
    for tag in entries:
        if tag not in rows:
            errors.append(f"{name}: the exit status table has no row for {tag}")
    for tag, (cell, row) in rows.items():
        if tag not in entries:
            errors.append(f"{name}: the exit status table has a row for {tag}, which the manual "
                         f"page does not document:\n    {row}")
            continue
        expected = want(entries[tag])
        if cell != expected:
            errors.append(f"{name}: the row for exit status {tag} says\n    {cell}\n"
                         f"  but the manual page says\n    {expected}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source-dir", required=True)
    p.add_argument("--ucodepush", required=True)
    args = p.parse_args()
    top = args.source_dir
    page = os.path.join(top, "man", "ucodepush.8.in")
    entries, after = rendered_entries(page)
    errors = []
    if not after:
        errors.append("the EXIT STATUS section of the manual page has no paragraph after the list")
    several = after[0] if after else ""

    readme = os.path.join(top, "README.md")
    guide = os.path.join(top, "docs", "user-guide.md")
    compare_table(errors, "README.md", markdown_table(readme, "Code"), entries, lambda s: s[0])
    compare_table(errors, "docs/user-guide.md", markdown_table(guide, "Status"), entries,
                  lambda s: " ".join(s))
    for name, path in (("README.md", readme), ("docs/user-guide.md", guide)):
        if several and several not in plain_paragraphs(path):
            errors.append(f"{name} lacks the manual page's sentence\n    {several}")

    # The demo's reader of the same section.
    tool = os.path.join(top, "scripts", "demo.d", "exit-status")
    out = subprocess.run([tool, "--all"], capture_output=True, text=True)
    if out.returncode != 0:
        errors.append(f"scripts/demo.d/exit-status --all failed: {out.stderr.strip()}")
    demo = {}
    for line in out.stdout.splitlines():
        tag, first, whole = line.split("\t")
        demo[tag] = (first, whole)
    if sorted(demo) != sorted(entries):
        errors.append(f"scripts/demo.d/exit-status finds the statuses {sorted(demo)}, "
                     f"man shows {sorted(entries)}")
    for tag, parts in entries.items():
        if tag in demo and demo[tag] != (parts[0], " ".join(parts)):
            errors.append(f"scripts/demo.d/exit-status reads status {tag} as\n    {demo[tag][0]}\n"
                         f"    {demo[tag][1]}\n  but man renders\n    {parts[0]}\n"
                         f"    {' '.join(parts)}")
    out = subprocess.run([tool, "--several"], capture_output=True, text=True)
    if out.stdout.strip() != several:
        errors.append(f"scripts/demo.d/exit-status --several prints\n    {out.stdout.strip()}\n"
                     f"  but man renders\n    {several}")

    check_help(errors, args.ucodepush, page, entries)

    return report(errors, "The exit statuses are documented in man/ucodepush.8.in (EXIT STATUS); "
                          "bring the others in line with it.",
                  f"exit statuses {', '.join(entries)}: README, user guide, demo and --help "
                  f"agree with the manual page")


if __name__ == "__main__":
    sys.exit(main())
