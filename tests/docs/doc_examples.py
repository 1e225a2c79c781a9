#!/usr/bin/env python3
"""Runs the examples of a document and compares their output with the text.

The document is the user guide (Markdown) or a manual page source (man/*.8.in).
Its examples run in one bash session, in order, against the built programs and
the drive simulator; every command's output, as a terminal shows it (standard
output and standard error together, through a pseudo-terminal), must equal the
output the document prints under it.

What the document shows:

  ```console                 (Markdown)    .EX ... .EE after ".\\\" doctest: console"
  $ command                               (man pages; "console root" takes "# "
  output                                   as the prompt)
  ```

  A line starting with the prompt is a command; "\\" at its end or a here-document
  continues it on the next lines. The lines up to the next command are its output.

Hidden directives, invisible in the rendered text, tell the test what the text
asks the reader to have. In Markdown "<!-- doctest: WORDS -->", in a man page
".\\\" doctest: WORDS":

  machine NAME    the simulated machine tests/docs/machines/NAME.json with fresh
                  drive state stands in for the real machine from here on
                  (LD_PRELOAD, UCSIM_FIXTURE, UCSIM_STATE_DIR); "machine none"
                  removes it
  setup COMMAND   a shell command run silently in the session (it must succeed
                  and print nothing)
  file PATH       the next block is written to PATH
  console [root]  (man pages) the next block is a transcript
  output-of CMD   the next block is the output of CMD (a sample without command)
  script          the next block runs as one command; the block after it, marked
                  "output", is what it prints
  skip REASON     the next block is not run

Every block that runs ucodepush or ucodepush-cfs must be run or skipped with a
reason, so that no example escapes the test.

Comparison: carriage returns and trailing blanks of each line, and blank lines
at the end of an output, are dropped. The banner's version and build date and
its time line are normalised; when the text shows no banner for a command, the
banners of the actual output are left out.

The session's HOME is a scratch directory; in it ~/src/ucodepush stands for the
source tree, its build/ being the build under test. /srv/firmware, the firmware
directory of the examples, is a scratch directory too. The built programs are
first on PATH, and sudo runs its command as the test's own user. A script block
runs in a subshell.
"""

import argparse
import difflib
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import termios

sys.dont_write_bytecode = True  # nothing written into the source tree
from docs_support import read_lines, roff_text  # noqa: E402 pylint: disable=wrong-import-position

BANNER_RULE = "=" * 80
FIRMWARE_DIR = "/srv/firmware"
MARK = "\x1edoctest-status:"

# A command word that starts one of the two programs.
PROGRAM_RE = re.compile(r"(^|[;|&(`]|\$\()\s*(sudo\s+)?(ucodepush|ucodepush-cfs)(\s|$)")


class Block:
    def __init__(self, line, info, lines):
        self.line = line  # 1-based line number of the first content line
        self.info = info
        self.lines = lines
        self.section = ""  # man pages: the section it is in


class DocError(Exception):
    pass


# --- reading the document ---------------------------------------------------


MARKDOWN_DIRECTIVE = re.compile(r"^\s*<!--\s*doctest:\s*(.*?)\s*-->\s*$")
MAN_DIRECTIVE = re.compile(r'^\.\\"\s*doctest:\s*(.*?)\s*$')


def read_document(path, man):
    """("directive", line, words) and ("block", Block) in document order.

    Markdown blocks are fenced (their info string kept), man page blocks are
    .EX/.EE (info "man", their section kept, troff escapes resolved)."""
    events, lines, section = [], read_lines(path), ""
    i = 0
    while i < len(lines):
        text = lines[i]
        m = (MAN_DIRECTIVE if man else MARKDOWN_DIRECTIVE).match(text)
        opening = None
        if m:
            events.append(("directive", i + 1, m.group(1)))
        elif man and text.startswith(".SH"):
            section = text[3:].strip().strip('"')
        elif man and text.strip() == ".EX":
            opening = ("man", lambda line: line.strip() == ".EE", ".EX is not closed by .EE")
        elif not man and "doctest:" in text and text.lstrip().startswith("<!--"):
            raise DocError(f"{path}:{i + 1}: a doctest directive must be one line: {text}")
        elif not man and re.match(r"^\s*(```+|~~~+)", text):
            fence = re.match(r"^\s*(```+|~~~+)\s*(\S*)", text)
            opening = (fence.group(2), lambda line, f=fence.group(1): line.strip().startswith(f),
                       "code block is not closed")
        if opening:
            info, closes, unclosed = opening
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not closes(lines[i]):
                if not man:
                    body.append(lines[i])
                elif not lines[i].startswith('.\\"'):
                    body.append(roff_text(lines[i]))
                i += 1
            if i == len(lines):
                raise DocError(f"{path}:{start}: {unclosed}")
            block = Block(start + 1, info, body)
            block.section = section
            events.append(("block", block))
        i += 1
    return events


def parse_transcript(block, prompt, where):
    """[(line, command, expected output lines)] of a console block."""
    items = []
    lines = block.lines
    i = 0
    while i < len(lines):
        if not lines[i].startswith(prompt):
            if items:
                items[-1][2].append(lines[i])
                i += 1
                continue
            raise DocError(f"{where}:{block.line + i}: output before the first command: {lines[i]!r}")
        cmd_line = block.line + i
        command = [lines[i][len(prompt):]]
        heredoc = re.search(r"<<-?\s*(['\"]?)(\w+)\1", command[0])
        i += 1
        while command[-1].endswith("\\") and i < len(lines):
            command.append(lines[i])
            i += 1
        if heredoc:
            end = heredoc.group(2)
            while i < len(lines) and lines[i] != end:
                command.append(lines[i])
                i += 1
            if i == len(lines):
                raise DocError(f"{where}:{cmd_line}: here-document {end} is not closed")
            command.append(lines[i])
            i += 1
        items.append((cmd_line, "\n".join(command), []))
    return items


# --- the shell session --------------------------------------------------------


class Session:
    """One bash reading commands from a pipe, writing to a pseudo-terminal."""

    def __init__(self, env, cwd):
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # no "\n" -> "\r\n"
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.master = master
        self.proc = subprocess.Popen(
            ["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE, stdout=slave,
            stderr=slave, env=env, cwd=cwd, start_new_session=True)
        os.close(slave)
        self.count = 0

    def run(self, command, timeout=120):
        self.count += 1
        token = f"{self.count}"
        script = ("{\n" + command + "\n} </dev/null\n"
                  f"printf '\\n{MARK}%s:{token}\\n' \"$?\"\n")
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        end = re.compile(("\n" + MARK + r"(\d+):" + token + "\n").encode())
        data = b""
        while True:
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                raise DocError(f"the command did not finish within {timeout} s:\n{command}")
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise DocError(f"the shell ended during the command:\n{command}\n"
                               f"output so far:\n{data.decode(errors='replace')}")
            data += chunk
            m = end.search(data)
            if m:
                return data[:m.start()].decode(errors="replace"), int(m.group(1))

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        os.close(self.master)


# --- comparing ----------------------------------------------------------------


def is_banner_at(lines, i):
    return (i + 4 < len(lines) and lines[i] == BANNER_RULE and "Build Date:" in lines[i + 1]
            and lines[i + 4] == BANNER_RULE)


def normalise(text, keep_banner):
    lines = [line.rstrip() for line in text.replace("\r", "").split("\n")]
    out = []
    i = 0
    while i < len(lines):
        if is_banner_at(lines, i):
            if keep_banner:
                out.append(lines[i])
                out.append(re.sub(r" v\S+ Build Date: .*$", " v<version> Build Date: <date>",
                                  lines[i + 1]))
                out.append(lines[i + 2])
                out.append(" <time of the run>")
                out.append(lines[i + 4])
            i += 5
            continue
        out.append(lines[i])
        i += 1
    while out and out[-1] == "":
        out.pop()
    return out


def shows_banner(lines):
    return any(is_banner_at(lines, i) for i in range(len(lines)))


# --- running a document -------------------------------------------------------


class Runner:
    def __init__(self, args):
        self.args = args
        self.doc = args.doc
        self.name = os.path.relpath(args.doc, args.source_dir)
        self.failures = []
        self.ran = 0
        scratch = os.path.abspath(args.scratch)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        self.scratch = scratch
        self.firmware_dir = os.path.join(scratch, "srv", "firmware")
        bindir = os.path.join(scratch, "bin")
        home = os.path.join(scratch, "home")
        self.top = os.path.join(home, "src", "ucodepush")
        for d in (bindir, home, self.top, os.path.dirname(self.firmware_dir)):
            os.makedirs(d, exist_ok=True)
        os.symlink(os.path.abspath(args.ucodepush), os.path.join(bindir, "ucodepush"))
        os.symlink(os.path.abspath(args.cfs_tool), os.path.join(bindir, "ucodepush-cfs"))
        os.symlink(os.path.abspath(args.build_dir), os.path.join(self.top, "build"))
        env = {
            "PATH": bindir + ":/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "TERM": "dumb",
            "TZ": "UTC",
        }
        # Sanitizer builds: the simulator then carries the sanitizer runtime
        # into every command of the session (see .ci/hardening).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.session = Session(env, home)
        self.state_count = 0
        # The programs need root on a real machine; the examples say sudo.
        self.hidden("sudo() { \"$@\"; }")

    def where(self, line):
        return f"{self.name}:{line}"

    def map_paths(self, text):
        return re.sub(r"(?<![\w./-])" + re.escape(FIRMWARE_DIR), lambda _: self.firmware_dir, text)

    def unmap_paths(self, text):
        return text.replace(self.firmware_dir, FIRMWARE_DIR).replace(self.scratch, "<scratch>")

    def hidden(self, command, line=0):
        out, status = self.session.run(self.map_paths(command))
        if status != 0 or out.strip():
            raise DocError(f"{self.where(line)}: setup command failed (status {status}): "
                           f"{command}\n{self.unmap_paths(out)}")

    def check(self, line, command, expected_lines, shown_command=None):
        out, _ = self.session.run(self.map_paths(command))
        self.ran += 1
        out = self.unmap_paths(out)
        keep = shows_banner(expected_lines)
        want = normalise("\n".join(expected_lines), keep)
        got = normalise(out, keep)
        if want != got:
            diff = "\n".join(difflib.unified_diff(
                want, got, "as the document shows it", "as the program prints it", lineterm=""))
            self.failures.append(
                f"{self.where(line)}: the output of this example differs:\n"
                f"    {shown_command or command}\n{diff}")

    def write_file(self, line, path, lines):
        content = "\n".join(lines) + "\n"
        # Written by the shell, so that a relative path is taken from its cwd.
        self.hidden("cat > " + shell_quote(path) + " <<'DOCTEST_EOF'\n" + content + "DOCTEST_EOF",
                    line)

    def directive(self, line, words):
        verb, _, rest = words.partition(" ")
        rest = rest.strip()
        if verb == "machine":
            if rest == "none":
                self.hidden("unset LD_PRELOAD UCSIM_FIXTURE UCSIM_STATE_DIR UCSIM_LOG", line)
                return None
            fixture = os.path.join(self.args.machines, rest + ".json")
            if not os.path.isfile(fixture):
                raise DocError(f"{self.where(line)}: no machine {fixture}")
            self.state_count += 1
            state = os.path.join(self.scratch, "state", str(self.state_count))
            os.makedirs(state)
            self.hidden(f"export LD_PRELOAD={shell_quote(os.path.abspath(self.args.sim))} "
                        f"UCSIM_FIXTURE={shell_quote(os.path.abspath(fixture))} "
                        f"UCSIM_STATE_DIR={shell_quote(state)}", line)
            return None
        if verb == "setup":
            self.hidden(rest, line)
            return None
        if verb in ("file", "console", "output-of", "script", "output", "skip"):
            if verb == "skip" and not rest:
                raise DocError(f"{self.where(line)}: skip needs a reason")
            return (verb, rest, line)
        raise DocError(f"{self.where(line)}: unknown directive: {words}")

    def run(self, events, man):
        pending = None
        script = None
        for event in events:
            if event[0] == "directive":
                _, line, words = event
                if pending:
                    raise DocError(f"{self.where(pending[2])}: directive '{pending[0]}' "
                                   f"is not followed by a code block")
                pending = self.directive(line, words)
                continue
            block = event[1]
            verb, rest, dline = pending if pending else (None, "", 0)
            pending = None
            if script and verb != "output":
                raise DocError(f"{self.where(script.line)}: a script block needs the block "
                               f"of its output after it, marked 'output'")
            if verb == "file":
                self.write_file(block.line, rest, block.lines)
            elif verb == "skip":
                pass
            elif verb == "output-of":
                self.check(block.line, rest, block.lines)
            elif verb == "script":
                script = block
            elif verb == "output":
                if not script:
                    raise DocError(f"{self.where(dline)}: 'output' without a script block")
                # In a subshell: a script that ends with exit must not end the session.
                self.check(script.line, "(\n" + "\n".join(script.lines) + "\n)", block.lines,
                           shown_command=f"(the script at line {script.line})")
                script = None
            elif verb == "console" or (not man and block.info == "console"):
                prompt = "# " if rest == "root" else "$ "
                for line, command, expected in parse_transcript(block, prompt, self.name):
                    self.check(line, command, expected)
            else:
                self.unrun(block, man)
        if pending:
            raise DocError(f"{self.where(pending[2])}: directive at the end of the document")
        if script:
            raise DocError(f"{self.where(script.line)}: script block without its output")

    def unrun(self, block, man):
        """A block that is not run must not be one that runs the programs."""
        if man and block.section == "EXAMPLES":
            raise DocError(f"{self.where(block.line)}: an example of EXAMPLES is neither "
                           f"run nor skipped (mark it with a doctest directive)")
        if block.info in ("json", "ini", "yaml", "text") or (man and block.info == "man"
                                                           and block.section != "EXAMPLES"):
            return
        for offset, text in enumerate(block.lines):
            if text.lstrip().startswith("#"):
                continue
            if PROGRAM_RE.search(text):
                raise DocError(
                    f"{self.where(block.line + offset)}: this block runs the programs but is "
                    f"not tested: make it a console block, or mark it "
                    f"'doctest: skip REASON':\n    {text}")


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--doc", required=True)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--ucodepush", required=True)
    p.add_argument("--cfs-tool", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--machines", required=True)
    p.add_argument("--scratch", required=True)
    args = p.parse_args()
    for what in ("ucodepush", "cfs_tool", "sim"):
        if not os.path.isfile(getattr(args, what)):
            print(f"FAIL: {getattr(args, what)} is not built", file=sys.stderr)
            return 1
    man = not args.doc.endswith(".md")
    runner = None
    try:
        events = read_document(args.doc, man)
        runner = Runner(args)
        runner.run(events, man)
    except DocError as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if runner:
            runner.session.close()
    for failure in runner.failures:
        print(f"FAIL: {failure}\n", file=sys.stderr)
    if runner.failures:
        print(f"{len(runner.failures)} of {runner.ran} examples of {runner.name} differ from "
              f"what the programs print; bring the document up to date (or fix the program).",
              file=sys.stderr)
        return 1
    if runner.ran == 0:
        print(f"FAIL: {runner.name} has no example that runs", file=sys.stderr)
        return 1
    print(f"{runner.name}: {runner.ran} examples, each as the document shows it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
