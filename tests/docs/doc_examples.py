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

--walk follows documents as their reader does, in the order given (README.md,
docs/user-guide.md, contrib/ansible/README.md), on one reader's machine that
the documents change as they go, in one shell per section (## heading): a
section starts with a new shell, in the document's starting folder, and finds
every file, build and installed package the earlier examples left; nothing
is prepared for it. What stands in for the reader's machine:

  the source tree   ~/src/ucodepush, a fresh copy of the tree as a clone has it
                    (tracked and new files, nothing ignored), built only by the
                    documents' own commands; README.md starts there, the others
                    in HOME, contrib/ansible/README.md in its installed folder
  /                 a scratch root: /srv/firmware, /usr/share/doc/ucodepush and
                    /usr/local/share/doc/ucodepush in commands are mapped into
                    it, its usr/local/sbin and usr/sbin come first on PATH
  sudo              runs its command as the test's user with LD_PRELOAD and the
                    UCSIM_ variables dropped, as sudo resets the environment;
                    "sudo cmake --install" installs into the scratch root
                    (DESTDIR), "sudo apt install ./X.deb" unpacks X there; other
                    commands reach the active machine (below)
  the real machine  "machine NAME" makes tests/docs/machines/NAME.json, with
                    fresh drive state, what sudo's commands find; it stays until
                    "machine none", across sections
  managed hosts     every host of the inventory that ansible-playbook is given
                    is a simulated machine of its own (the guide's storage
                    server, fleet.json): ansible-playbook runs with -c local,
                    and each host's ucodepush_program starts the installed
                    ucodepush of the scratch root under the simulator

Every console example is compared as above; every command of a sh block runs
in the section's shell and must end with status 0; blocks of other kinds are
text. The examples that cannot run here are listed in NOT_RUN below, each
with its reason; the walk fails when one of them is no longer in its
document. After each command the walk fails when the reader's shell has
LD_PRELOAD exported: every later program of that shell would load the
simulator, and write the simulated drives' state back when it exits.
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
import time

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
            events.append(("heading", section))
        elif not man and text.startswith("## "):
            events.append(("heading", text[3:].strip()))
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
        self.name = os.path.relpath(args.doc, args.source_dir) if args.doc else ""
        self.failures = []
        self.ran = 0
        scratch = os.path.abspath(args.scratch)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        self.scratch = scratch
        self.firmware_dir = os.path.join(scratch, "srv", "firmware")
        bindir = os.path.join(scratch, "bin")
        home = os.path.join(scratch, "home")
        for d in (bindir, home):
            os.makedirs(d, exist_ok=True)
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
        self.state_count = 0
        self.session = None
        self.setup_machine(env, home)
        self.start_shell(home)

    def setup_machine(self, env, home):
        """The built programs first on PATH, the build as ~/src/ucodepush/build."""
        self.top = os.path.join(home, "src", "ucodepush")
        bindir = env["PATH"].split(":")[0]
        for d in (self.top, os.path.dirname(self.firmware_dir)):
            os.makedirs(d, exist_ok=True)
        os.symlink(os.path.abspath(self.args.ucodepush), os.path.join(bindir, "ucodepush"))
        os.symlink(os.path.abspath(self.args.cfs_tool), os.path.join(bindir, "ucodepush-cfs"))
        os.symlink(os.path.abspath(self.args.build_dir), os.path.join(self.top, "build"))
        self.env = env

    def start_shell(self, cwd):
        self.session = Session(self.env, cwd)
        # The programs need root on a real machine; the examples say sudo.
        self.hidden("sudo() { \"$@\"; }")

    def machine(self, line, name):
        """The simulated machine of the examples from here on, in the session."""
        if name == "none":
            self.hidden("unset LD_PRELOAD UCSIM_FIXTURE UCSIM_STATE_DIR UCSIM_LOG", line)
            return
        fixture = os.path.join(self.args.machines, name + ".json")
        if not os.path.isfile(fixture):
            raise DocError(f"{self.where(line)}: no machine {fixture}")
        self.state_count += 1
        state = os.path.join(self.scratch, "state", str(self.state_count))
        os.makedirs(state)
        self.hidden(f"export LD_PRELOAD={shell_quote(os.path.abspath(self.args.sim))} "
                    f"UCSIM_FIXTURE={shell_quote(os.path.abspath(fixture))} "
                    f"UCSIM_STATE_DIR={shell_quote(state)}", line)

    def after_command(self, line, command):
        """Checks of the reader's shell after an example; none outside a walk."""

    def other_block(self, block, man):
        self.unrun(block, man)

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
        self.after_command(line, command)

    def write_file(self, line, path, lines):
        content = "\n".join(lines) + "\n"
        # Written by the shell, so that a relative path is taken from its cwd.
        self.hidden("cat > " + shell_quote(path) + " <<'DOCTEST_EOF'\n" + content + "DOCTEST_EOF",
                    line)

    def directive(self, line, words):
        verb, _, rest = words.partition(" ")
        rest = rest.strip()
        if verb == "machine":
            self.machine(line, rest)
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
            if event[0] == "heading":
                continue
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
                self.other_block(block, man)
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


# --- following documents as a reader does (--walk) ---------------------------

# Examples that cannot run on this machine: (document, text of the command,
# why). The walk skips each and names it in its output.
NOT_RUN = [
    ("README.md", "scripts/test",
     "runs the whole test suite, of which this walk is a part"),
    ("README.md", "ucodepush -",
     "a command line for real drives (ucodepush as root); the user guide runs each kind of "
     "run against the simulated machine"),
    ("docs/user-guide.md", "sudo modprobe sg",
     "loads a kernel module; the kernels here have no sg driver"),
    ("docs/user-guide.md", "sudo lsscsi -g",
     "lists the machine's real SCSI devices"),
    ("contrib/ansible/README.md", "exec /path/to/build-sim/sim/ucsim-run",
     "the text of a wrapper script, with placeholder paths"),
]

# Paths of the reader's "/" that commands name; they lead into the scratch root.
READER_ROOT_PATHS = ["/srv/firmware", "/usr/share/doc/ucodepush", "/usr/local/share/doc/ucodepush"]

WALK_SHELL_FUNCTIONS = r"""
sudo() {
  case "$1" in
    cmake)
      if [ "$2" = --install ]; then DESTDIR="$UCP_WALK_ROOT" "$@"; return; fi ;;
    apt|apt-get)
      shift
      [ "$1" = install ] && shift
      local deb
      for deb in "$@"; do dpkg-deb -x "$deb" "$UCP_WALK_ROOT" || return; done
      return ;;
  esac
  if [ -s "$UCP_WALK_MACHINE" ]; then
    env -u LD_PRELOAD -u UCSIM_FIXTURE -u UCSIM_STATE_DIR -u UCSIM_LOG \
      $(cat "$UCP_WALK_MACHINE") "$@"
  else
    env -u LD_PRELOAD -u UCSIM_FIXTURE -u UCSIM_STATE_DIR -u UCSIM_LOG "$@"
  fi
}
ansible-playbook() {
  local inventory= previous= host
  for a in "$@"; do [ "$previous" = -i ] && inventory=$a; previous=$a; done
  if [ -f "$inventory" ]; then
    for host in $(awk '/^[[:space:]]*([#;[]|$)/ {next} {print $1}' "$inventory" | sort -u); do
      "$UCP_WALK_HOST" "$host" || return
    done
  fi
  command ansible-playbook -c local -e "@$UCP_WALK_HOST_VARS" "$@"
}
"""


class Walker(Runner):
    """One reader following documents in order on one machine (--walk)."""

    def __init__(self, args):
        self.docs = args.walk
        self.skipped = []
        self.timings = []
        self.unused_skips = list(NOT_RUN)
        super().__init__(args)

    def setup_machine(self, env, home):
        scratch = self.scratch
        self.root = os.path.join(scratch, "root")
        self.top = os.path.join(home, "src", "ucodepush")
        os.makedirs(self.root)
        copy_tree_as_cloned(self.args.source_dir, self.top)
        machine_file = os.path.join(scratch, "machine.env")
        open(machine_file, "w").close()
        host_vars = os.path.join(scratch, "ansible-hosts.yml")
        hosts = os.path.join(scratch, "hosts")
        with open(host_vars, "w", encoding="utf-8") as f:
            f.write(f"ucodepush_program: \"{hosts}/{{{{ inventory_hostname }}}}/ucodepush\"\n"
                    f"ucodepush_stage_dir: \"{hosts}/{{{{ inventory_hostname }}}}/stage\"\n"
                    "ucodepush_become: false\n"
                    "ansible_python_interpreter: \"{{ ansible_playbook_python }}\"\n")
        host_setup = os.path.join(scratch, "bin", "walk-host")
        fleet = os.path.abspath(os.path.join(self.args.machines, "fleet.json"))
        with open(host_setup, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n# One managed host: a simulated machine of its own.\n"
                    f"d={shell_quote(hosts)}/$1\n"
                    "[ -d \"$d\" ] && exit 0\n"
                    "mkdir -p \"$d/state\" \"$d/stage\" || exit 1\n"
                    "cat >\"$d/ucodepush\" <<EOF\n#!/bin/sh\n"
                    f"exec env LD_PRELOAD={shell_quote(os.path.abspath(self.args.sim))} "
                    f"UCSIM_FIXTURE={shell_quote(fleet)} UCSIM_STATE_DIR=\"$d/state\" "
                    f"{shell_quote(self.root)}/usr/sbin/ucodepush \"\\$@\"\nEOF\n"
                    "chmod +x \"$d/ucodepush\"\n")
        os.chmod(host_setup, 0o755)
        ansible_home = os.path.join(scratch, "ansible")
        os.makedirs(os.path.join(ansible_home, "tmp"))
        open(os.path.join(ansible_home, "ansible.cfg"), "w").close()
        env.update({
            "PATH": f"{self.root}/usr/local/sbin:{self.root}/usr/sbin:{self.root}/usr/local/bin:"
                    "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
            "PAGER": "cat", "MANPAGER": "cat",
            "UCP_WALK_ROOT": self.root, "UCP_WALK_MACHINE": machine_file,
            "UCP_WALK_HOST": host_setup, "UCP_WALK_HOST_VARS": host_vars,
            "ANSIBLE_HOME": ansible_home, "ANSIBLE_CONFIG": os.path.join(ansible_home, "ansible.cfg"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(ansible_home, "tmp"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(ansible_home, "tmp"),
            "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "TMPDIR": os.path.join(ansible_home, "tmp"),
        })
        self.machine_file = machine_file
        self.env = env

    def start_shell(self, cwd):
        if getattr(self, "session", None):
            self.session.close()
        self.session = Session(self.env, cwd)
        self.hidden(WALK_SHELL_FUNCTIONS)

    def map_paths(self, text):
        for path in READER_ROOT_PATHS:
            text = re.sub(r"(?<![\w./-])" + re.escape(path),
                          lambda _, p=path: self.root + p, text)
        return text

    def unmap_paths(self, text):
        text = text.replace(self.root + "/", "/")
        return text.replace(self.scratch, "<scratch>")

    def machine(self, line, name):
        if name == "none":
            open(self.machine_file, "w").close()
            return
        fixture = os.path.join(self.args.machines, name + ".json")
        if not os.path.isfile(fixture):
            raise DocError(f"{self.where(line)}: no machine {fixture}")
        self.state_count += 1
        state = os.path.join(self.scratch, "state", str(self.state_count))
        os.makedirs(state)
        with open(self.machine_file, "w", encoding="utf-8") as f:
            f.write(f"LD_PRELOAD={os.path.abspath(self.args.sim)}\n"
                    f"UCSIM_FIXTURE={os.path.abspath(fixture)}\nUCSIM_STATE_DIR={state}\n")

    def after_command(self, line, command):
        out, _ = self.session.run('printf %s "${LD_PRELOAD-}"')
        if out.strip():
            self.failures.append(
                f"{self.where(line)}: after this example the reader's shell has LD_PRELOAD "
                f"exported ({self.unmap_paths(out.strip())}): every later program of that shell "
                f"loads the simulator and writes the simulated drives' state back when it "
                f"exits:\n    {command}")
            self.session.run("unset LD_PRELOAD")

    def not_run(self, line, command):
        for entry in NOT_RUN:
            doc, text, why = entry
            if doc == self.name and text in command:
                if entry in self.unused_skips:
                    self.unused_skips.remove(entry)
                self.skipped.append(f"{self.where(line)}: {command.splitlines()[0]} -- {why}")
                return True
        return False

    def run_command(self, line, command):
        """A command of a sh block: it must end with status 0."""
        if self.not_run(line, command):
            return
        out, status = self.session.run(self.map_paths(command), timeout=900)
        self.ran += 1
        if status != 0:
            tail = "\n".join(self.unmap_paths(out).rstrip().split("\n")[-25:])
            self.failures.append(f"{self.where(line)}: this command ended with status {status}:\n"
                                 f"    {command}\n{tail}")
        self.after_command(line, command)

    def other_block(self, block, man):
        if not man and block.info == "sh":
            for line, command in sh_commands(block):
                self.run_command(line, command)
        else:
            self.unrun(block, man)

    def walk(self):
        home = self.env["HOME"]
        for doc in self.docs:
            self.doc = os.path.join(self.args.source_dir, doc)
            self.name = doc
            man = not doc.endswith(".md")
            if doc == "README.md":
                start = self.top
            elif doc == "contrib/ansible/README.md":
                start = os.path.join(self.root, "usr/share/doc/ucodepush/examples/ansible")
            else:
                start = home
            events = read_document(self.doc, man)
            sections = split_sections(events)
            for title, section_events in sections:
                if not os.path.isdir(start):
                    raise DocError(f"{doc}: the section {title!r} starts in {self.unmap_paths(start)}, "
                                   f"which the documents before it did not make")
                self.start_shell(start)
                began = time.monotonic()
                self.run(section_events, man)
                self.timings.append(f"{doc} {title}: {time.monotonic() - began:.0f} s")
        for doc, text, why in self.unused_skips:
            self.failures.append(f"{doc}: the example {text!r}, listed as not run ({why}), is no "
                                 f"longer in the document: take it off the list")


def split_sections(events):
    """[(title, events)]: the events of each ## section (the text before the
    first heading is a section too)."""
    sections, title, current = [], "(top)", []
    for event in events:
        if event[0] == "heading":
            if current:
                sections.append((title, current))
            title, current = event[1], []
        else:
            current.append(event)
    if current:
        sections.append((title, current))
    return sections


def sh_commands(block):
    """[(line, command)] of a sh block: comment lines and blank lines dropped,
    a line ending in "\\" continued on the next."""
    items, lines, i = [], block.lines, 0
    while i < len(lines):
        text = lines[i]
        if not text.strip() or text.lstrip().startswith("#"):
            i += 1
            continue
        start, command = block.line + i, [text]
        i += 1
        while command[-1].endswith("\\") and i < len(lines):
            command.append(lines[i])
            i += 1
        items.append((start, "\n".join(command)))
    return items


def copy_tree_as_cloned(source, dest):
    """The source tree as a fresh clone has it: the files git tracks, and new
    files it does not ignore, as they are in the work tree."""
    try:
        names = subprocess.run(["git", "-C", source, "ls-files", "-z", "-c", "-o",
                                "--exclude-standard"], check=True, capture_output=True).stdout
        files = [n for n in names.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        files = None
    if files is None:
        # Not a git work tree: everything but the build folders at its top.
        def ignored(folder, names):
            if os.path.abspath(folder) != os.path.abspath(source):
                return []
            return [n for n in names if n == ".git" or (n.startswith("build") and
                                                         os.path.isdir(os.path.join(folder, n)))]
        shutil.copytree(source, dest, symlinks=True, ignore=ignored)
        return
    for name in files:
        src = os.path.join(source, name)
        if not os.path.lexists(src):
            continue  # deleted in the work tree
        target = os.path.join(dest, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(src):
            os.symlink(os.readlink(src), target)
        else:
            shutil.copy2(src, target)


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--doc")
    p.add_argument("--walk", nargs="+", metavar="DOC",
                   help="follow these documents in order, as a reader does")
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
    if bool(args.doc) == bool(args.walk):
        p.error("give --doc or --walk")
    runner = None
    try:
        if args.walk:
            runner = Walker(args)
            runner.walk()
            runner.name = " then ".join(args.walk)
        else:
            man = not args.doc.endswith(".md")
            events = read_document(args.doc, man)
            runner = Runner(args)
            runner.run(events, man)
    except DocError as e:
        for failure in runner.failures if runner else []:
            print(f"FAIL: {failure}\n", file=sys.stderr)
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if runner and runner.session:
            runner.session.close()
    for timing in getattr(runner, "timings", []):
        print(f"time: {timing}")
    for failure in runner.failures:
        print(f"FAIL: {failure}\n", file=sys.stderr)
    if runner.failures:
        print(f"{len(runner.failures)} failures in {runner.ran} examples of {runner.name}: "
              f"bring the document up to date (or fix the program).", file=sys.stderr)
        return 1
    if runner.ran == 0:
        print(f"FAIL: {runner.name} has no example that runs", file=sys.stderr)
        return 1
    for skipped in getattr(runner, "skipped", []):
        print(f"not run: {skipped}")
    print(f"{runner.name}: {runner.ran} examples, each as the document shows it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
