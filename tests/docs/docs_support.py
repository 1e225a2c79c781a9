"""What the documentation tests share: reading a document, the text troff
makes of a line, and the closing report."""

import re
import sys

ROFF_ESCAPES = [
    (r"\-", "-"), (r"\(em", "\u2014"), (r"\(en", "-"), (r"\(bu", "*"), (r"\e", "\\"),
    (r"\&", ""), (r"\ ", " "), (r"\|", ""), (r"\^", ""), (r"\(aq", "'"), (r"\(dq", '"'),
]


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def roff_text(line):
    """The text of a troff input line without its font changes and escapes."""
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[^]]*\]", "", line)
    out = []
    i = 0
    while i < len(line):
        for esc, rep in ROFF_ESCAPES:
            if line.startswith(esc, i):
                out.append(rep)
                i += len(esc)
                break
        else:
            out.append(line[i])
            i += 1
    return "".join(out)


def report(failures, advice, success):
    """Prints the failures and the advice, or the success line; the exit status."""
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        print(advice, file=sys.stderr)
        return 1
    print(success)
    return 0
