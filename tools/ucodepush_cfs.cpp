// ucodepush-cfs: writes, reads and checks CFS rules files, and shows what
// the update program would decide for a drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfs/cfs.h"
#include "cfs_write/cfs_write.h"
#include "out_file.h"
#include "tool_exit.h"
#include "tool_io.h"

namespace {

// Exit codes of the lookup follow the update program's own.
using namespace ucodepush_cfs_exit;

// Printed whole by main with fputs, not as a printf format, so a '%' in it would stay as written.
// It goes to standard output with a success code; a usage error only points to --help. The exit
// codes named here have to stay in step with what the run_ functions return.
const char USAGE[] =
    "Usage: ucodepush-cfs COMMAND ARGUMENTS\n"
    "\n"
    "  pack [--pad N] RULES OUT\n"
    "      Compress the rules text RULES, pad it and encipher it into the CFS\n"
    "      file OUT. N pad bytes (1 to 255, each holding N) follow the gzip\n"
    "      data; by default 1 to 8, so that OUT is a whole number of 8-byte\n"
    "      blocks. A text with a NUL byte or a malformed line is refused, and\n"
    "      OUT is then left as it was. OUT is replaced in one step. OUT - writes\n"
    "      to standard output; a symbolic link is followed and the file it leads\n"
    "      to is replaced; an OUT that is not a regular file (a device, a FIFO,\n"
    "      a directory) is refused, with nothing written.\n"
    "  unpack IN\n"
    "      Write the rules text of the CFS file IN to standard output.\n"
    "  check [--firmware-dir DIR] [--text] FILE\n"
    "      Report malformed lines, rules an earlier rule shadows, rules without\n"
    "      a new-revision pattern, firmware files that do not exist (found in\n"
    "      DIR, by default the directory of FILE), a '#' in field 4 (it is part\n"
    "      of the pattern) and patterns that ucodepush matches otherwise than a\n"
    "      shell would. FILE is a CFS file, or a plain rules text when it cannot\n"
    "      be deciphered and holds ASCII text only; --text reads it as a rules\n"
    "      text always. Exit 0 when clean, 1 with findings.\n"
    "  lookup IN MODEL FW\n"
    "      Show what ucodepush decides for a drive of model MODEL running\n"
    "      firmware revision FW: the firmware file and new-revision pattern\n"
    "      (exit 0), or the outcome: no rule applies (4), up to date (5),\n"
    "      model matches no rule (6), firmware revision matches no rule (7),\n"
    "      not looked up, as the model does not begin with KV (8). MODEL and FW\n"
    "      are taken as they are, also when they begin with '-'.\n"
    "  --help\n"
    "      Show this text.\n"
    "\n"
    "Exit 1 for a file that cannot be read or written, or a syntax error;\n"
    "exit 2 for a usage error.\n";

// Hands back the exit code, so that a caller can print the message and leave with one return
// statement.
int usage_error(const char* what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, what, PROGRAM);
  return EXIT_USAGE;
}

// Reads a whole file as bytes. False with a message on failure.
bool read_file(const char* path, std::string& out) {
  fd_holder f(::open(path, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    print_errno(path);
    return false;
  }
  struct stat st {};
  // A directory can be opened read-only, so it is told apart here. fstat has succeeded and left no
  // reason behind, hence errno is set by hand for print_errno to word.
  if (fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    print_errno(path);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop goes on until it returns 0, the
    // end of the file. Appending by length keeps NUL bytes, so the caller gets the file as it is.
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      print_errno(path);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Compares device and inode rather than names, so "rules.txt", "./rules.txt" and a link to it all
// count as one file. A name that cannot be looked up gives false, which lets run_pack go on to an
// OUT that does not exist yet.
bool same_file(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The caller picks the stream: pack reports on stderr, as its stdout may carry the CFS file, while
// for check the findings are the output itself. An error has no prefix, a warning reads like
// "rules.txt:3: warning: ...".
void print_finding(FILE* to, const char* file, const cfs_lint_finding& f) {
  std::fprintf(to, "%s:%zu: %s%s\n", file, f.line,
               cfs_lint_is_error(f.kind) ? "" : "warning: ", cfs_lint_message(f).c_str());
}

// Reports a failed load_cfs in words. The code is the one load_cfs left.
void print_load_error(const char* path, int code, int saved_errno) {
  // Only the open and memory failures are worded from saved_errno; the other codes carry their
  // whole meaning themselves.
  switch (code) {
    case CFS_ERR_OPEN:
      std::fprintf(stderr, "%s: could not open %s: %s\n", PROGRAM, path,
                   std::strerror(saved_errno));
      break;
    case CFS_ERR_NOMEM:
      std::fprintf(stderr, "%s: could not take %s into memory: %s\n", PROGRAM, path,
                   std::strerror(saved_errno));
      break;
    case CFS_ERR_READ:
      std::fprintf(stderr, "%s: could not read %s: fewer bytes than its length\n", PROGRAM, path);
      break;
    case CFS_ERR_DECRYPT:
      std::fprintf(stderr,
                   "%s: could not decipher and decompress %s: not a CFS file written with "
                   "this build's key, or damaged\n",
                   PROGRAM, path);
      break;
    default:
      std::fprintf(stderr, "%s: could not load %s (code %d)\n", PROGRAM, path, code);
      break;
  }
}

// Loads a CFS file with the update program's own load. Null after a message.
c_string load_or_report(const char* path) {
  c_string text = load_cfs(path);
  // Taken right after the load, before another call can change errno.
  const int saved_errno = errno;
  if (!text) print_load_error(path, cfs_last_error(), saved_errno);
  return text;
}

// Flushes standard output, turning a failed write into a failed run.
int finish_stdout(int code) {
  // Output to a file or pipe is buffered, so a full disk may show only at this flush; ferror also
  // catches a write that failed earlier. Either one overrides the caller's code, even a lookup
  // outcome such as 5.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    print_errno("standard output");
    return EXIT_FAIL;
  }
  return code;
}

// Splits "--name VALUE" options from the operands. False on a usage error.
struct parsed_args {
  // In the order given, so index 0 is the first operand.
  std::vector<std::string> operands;
  // The raw text of the value, which run_pack has read_pad check. Empty when the option was not
  // given, which is also how a repeat is noticed.
  std::optional<std::string> pad;
  std::optional<std::string> firmware_dir;
  bool text = false;
};

// Starts at argv[2], after the command name. The two flags say which options the command knows;
// the rest are refused as unknown. The operands are not counted here: read_command_args does that.
bool parse_args(int argc, char** argv, bool allow_pad, bool allow_check_opts, parsed_args& out,
                std::string& error) {
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options_done || a.size() < 2 || a.substr(0, 2) != "--") {
      // A lone "-" is an operand, as pack takes it for standard output, while "-x" is refused.
      // After "--" both are operands.
      if (!options_done && a.size() > 1 && a[0] == '-') {
        error = "unknown option " + std::string(a);
        return false;
      }
      out.operands.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string name(a);
    std::optional<std::string> value;
    // "--pad=4" splits into the name "--pad" and the value "4". "--pad=" gives an empty value, not
    // a missing one, so the next argument is not taken and read_pad refuses it later.
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool wants_value =
        (allow_pad && name == "--pad") || (allow_check_opts && name == "--firmware-dir");
    // With a value, as in "--text=1", the option falls through to the unknown-option error below.
    if (allow_check_opts && name == "--text" && !value) {
      out.text = true;
      continue;
    }
    if (!wants_value) {
      error = "unknown option " + std::string(a);
      return false;
    }
    if (!value) {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: in "--firmware-dir --text" the
      // directory is "--text". Advancing i keeps it from being parsed again.
      value = argv[++i];
    }
    // wants_value has let only these two names through, so what is not --pad is --firmware-dir.
    std::optional<std::string>& slot = name == "--pad" ? out.pad : out.firmware_dir;
    if (slot) {
      error = "option " + name + " given twice";
      return false;
    }
    slot = *value;
  }
  return true;
}

// A command's options and exactly `operands` operands (`operands_text`
// says which when the count is wrong). Returns -1, or the usage error's
// exit code after its message.
int read_command_args(int argc, char** argv, bool allow_pad, bool allow_check_opts,
                      std::size_t operands, const char* operands_text, parsed_args& out) {
  std::string error;
  if (!parse_args(argc, argv, allow_pad, allow_check_opts, out, error)) {
    return usage_error(error.c_str());
  }
  if (out.operands.size() != operands) return usage_error(operands_text);
  // -1 is no exit code, so the callers' test for code >= 0 tells a usage error from arguments that
  // are ready to use.
  return -1;
}

// A pad length as --pad takes it: plain decimal digits, 1 to 255, no sign,
// blank or leading zero.
std::optional<std::uint8_t> read_pad(const std::string& s) {
  // Three digits at most keep n at 999 or less, so the sum cannot overflow. "08" and "0" fail on
  // the first character; "255" builds up as 2, 25, 255; "256" gets as far as the range test below.
  if (s.empty() || s.size() > 3 || s[0] < '1' || s[0] > '9') return std::nullopt;
  unsigned n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// The checks all come before write_cfs_out, the one step that touches OUT, so a refused or
// unpackable text leaves OUT as it was.
int run_pack(int argc, char** argv) {
  parsed_args args;
  if (const int code =
          read_command_args(argc, argv, true, false, 2, "pack takes RULES and OUT", args);
      code >= 0) {
    return code;
  }
  const std::string& rules_path = args.operands[0];
  const std::string& out_path = args.operands[1];

  std::optional<std::uint8_t> pad;
  if (args.pad) {
    pad = read_pad(*args.pad);
    if (!pad) return usage_error("--pad takes a number from 1 to 255");
  }

  std::string text;
  if (!read_file(rules_path.c_str(), text)) return EXIT_FAIL;

  const cfs_lint_report report = cfs_lint(text);
  bool refused = false;
  // Goes through all findings before refusing, so that one run shows each of them. Warnings are
  // printed but do not stop the packing.
  for (const cfs_lint_finding& f : report.findings) {
    print_finding(stderr, rules_path.c_str(), f);
    refused = refused || cfs_lint_is_error(f.kind);
  }
  if (refused) {
    std::fprintf(stderr, "%s: %s not packed: the update program would refuse it\n", PROGRAM,
                 rules_path.c_str());
    return EXIT_FAIL;
  }
  // write_cfs_out renames its new file over OUT, which would destroy the rules text if both were
  // one file. "-" is left out because it means standard output, even where a file of that name
  // exists.
  if (out_path != "-" && same_file(rules_path.c_str(), out_path.c_str())) {
    std::fprintf(stderr, "%s: %s: the output would replace the rules text\n", PROGRAM,
                 out_path.c_str());
    return EXIT_FAIL;
  }

  std::vector<std::uint8_t> image;
  const int packed = pad ? cfs_pack(text, *pad, image) : cfs_pack(text, image);
  if (packed != 0) {
    std::fprintf(stderr, "%s: could not compress and encipher %s\n", PROGRAM, rules_path.c_str());
    return EXIT_FAIL;
  }

  if (!write_cfs_out(out_path, image, text)) return EXIT_FAIL;
  return EXIT_OK;
}

int run_unpack(int argc, char** argv) {
  parsed_args args;
  if (const int code = read_command_args(argc, argv, false, false, 1, "unpack takes IN", args);
      code >= 0) {
    return code;
  }
  const c_string text = load_or_report(args.operands[0].c_str());
  if (!text) return EXIT_FAIL;
  // The loaded text is a C string, so its length runs to the first NUL. fwrite adds no newline,
  // and the text comes out byte for byte.
  const std::size_t len = std::strlen(text.get());
  if (std::fwrite(text.get(), 1, len, stdout) != len) {
    print_errno("standard output");
    return EXIT_FAIL;
  }
  return finish_stdout(EXIT_OK);
}

// ASCII text only: a CFS file that fails to decipher is never taken for one.
bool looks_like_rules_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // char may be signed, and a byte of 0x80 or more would then be negative in the comparisons.
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII, or 9 to 13: tab, line feed, vertical tab, form feed and carriage return, so
    // CRLF line ends pass.
    return (b >= 0x20 && b < 0x7f) || (b >= '\t' && b <= '\r');
  });
}

int run_check(int argc, char** argv) {
  parsed_args args;
  if (const int code = read_command_args(argc, argv, false, true, 1, "check takes FILE", args);
      code >= 0) {
    return code;
  }
  const std::string& path = args.operands[0];

  std::string text;
  if (args.text) {
    if (!read_file(path.c_str(), text)) return EXIT_FAIL;
  } else {
    c_string loaded = load_cfs(path.c_str());
    const int saved_errno = errno;
    // Of the failures, only a failed decipher leads to the plain-text reading. A file that cannot
    // be opened or read is reported at once.
    const int code = cfs_last_error();
    if (loaded) {
      text = loaded.get();
    } else if (code == CFS_ERR_DECRYPT) {
      if (!read_file(path.c_str(), text)) return EXIT_FAIL;
      if (!looks_like_rules_text(text)) {
        std::fprintf(stderr,
                     "%s: %s: neither a CFS file of this build's key (it does not decipher "
                     "and decompress) nor an ASCII rules text; use --text to read it as text\n",
                     PROGRAM, path.c_str());
        return EXIT_FAIL;
      }
    } else {
      print_load_error(path.c_str(), code, saved_errno);
      return EXIT_FAIL;
    }
  }

  cfs_lint_report report = cfs_lint(text);
  const std::string dir = args.firmware_dir.value_or(parent_dir(path));
  for (const cfs_rule_line& rule : report.rules) {
    if (rule.file.empty()) continue;
    // For "conf/rules.cfs" the name "fw1.bin" becomes "conf/fw1.bin". With "." the name stays
    // bare, so a finding shows it as the rule has it, and an absolute name ignores the directory.
    const std::string full =
        rule.file.front() == '/' || dir == "." ? rule.file : dir + "/" + rule.file;
    struct stat st {};
    // stat follows links, so a symbolic link to a regular file counts as one.
    const bool exists = ::stat(full.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode)) continue;
    cfs_lint_finding f;
    f.line = rule.line;
    // Fields count from 1: model, current revision, file, new revision.
    f.field = 3;
    f.kind = exists ? CFS_LINT_NOT_A_FILE : CFS_LINT_MISSING_FILE;
    f.name = full;
    report.findings.push_back(std::move(f));
  }
  std::stable_sort(
      report.findings.begin(), report.findings.end(),
      [](const cfs_lint_finding& a, const cfs_lint_finding& b) { return a.line < b.line; });
  for (const cfs_lint_finding& f : report.findings) print_finding(stdout, path.c_str(), f);
  if (report.findings.empty()) {
    const std::size_t n = report.rules.size();
    std::printf("%s: %zu rule%s, no findings\n", path.c_str(), n, n == 1 ? "" : "s");
  }
  // Warnings count here too, unlike in pack: a single one makes the exit code 1.
  return finish_stdout(report.findings.empty() ? EXIT_OK : EXIT_FAIL);
}

// The model-number prefix of the drives the update program looks up.
constexpr const char* LOOKED_UP_PREFIX = "KV";

int run_lookup(int argc, char** argv) {
  // No options: a model or revision may begin with '-' (drive revisions
  // can). A first "--" is passed over, for callers that always write one.
  int first = 2;
  // In "lookup -- rules.cfs KV1 -2" first becomes 3 and three operands remain. Only one "--" is
  // skipped; a later one is an operand.
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  if (argc - first != 3) return usage_error("lookup takes IN, MODEL and FW");
  const char* path = argv[first];
  const char* model = argv[first + 1];
  const char* fw = argv[first + 2];
  // Loaded before the model is looked at, so an unreadable IN fails even for a model that is not
  // looked up.
  const c_string text = load_or_report(path);
  if (!text) return EXIT_FAIL;
  // The update program looks up only the drives whose model begins so.
  if (std::strncmp(model, LOOKED_UP_PREFIX, std::strlen(LOOKED_UP_PREFIX)) != 0) {
    std::printf("not looked up: ucodepush passes over a model that does not begin with %s\n",
                LOOKED_UP_PREFIX);
    return finish_stdout(EXIT_NOT_LOOKED_UP);
  }

  // Filled by find_cfs_entry with the new-revision pattern; zeroed so that it starts as an empty
  // string.
  char new_fw[CFS_NEW_FW_SIZE] = {};
  const c_string file = find_cfs_entry(text.get(), model, fw, new_fw);
  const int saved_errno = errno;
  const int code = cfs_last_error();
  if (file) {
    // The agreement test cuts the file name out between "firmware file: " and the line end, so
    // this label and its place at the start of the output must stay.
    std::printf("firmware file: %s\nnew revision pattern: %s\n", file.get(), new_fw);
    return finish_stdout(EXIT_OK);
  }
  // The answers of a lookup that found no file to download.
  struct no_file_answer {
    const char* text;
    int cfs_code;
    int exit_code;
  };
  // Ties each outcome of find_cfs_entry to its words and exit code. These are answers, so they go
  // to standard output; a code not listed here ends below as an error on stderr with exit 1.
  static constexpr no_file_answer ANSWERS[] = {
      {"no rule applies", CFS_NO_MATCH, EXIT_NO_RULE},
      {"up to date", CFS_UP_TO_DATE, EXIT_UP_TO_DATE},
      {"model matches no rule", CFS_MODEL_MISMATCH, EXIT_MODEL_MISMATCH},
      {"firmware revision matches no rule", CFS_FW_MISMATCH, EXIT_FW_MISMATCH},
  };
  for (const no_file_answer& a : ANSWERS) {
    if (a.cfs_code == code) {
      std::printf("%s\n", a.text);
      return finish_stdout(a.exit_code);
    }
  }
  if (code == CFS_ERR_SYNTAX) {
    std::fprintf(stderr, "%s: syntax error in %s (ucodepush-cfs check shows where)\n", PROGRAM,
                 path);
  } else if (code == CFS_ERR_NOMEM) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, std::strerror(saved_errno));
  } else {
    std::fprintf(stderr, "%s: unknown lookup outcome %d\n", PROGRAM, code);
  }
  return EXIT_FAIL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command given");
  const std::string_view command = argv[1];
  const auto is_help = [](std::string_view a) { return a == "--help" || a == "-h"; };
  // Handled ahead of the general search for help, since a MODEL or FW of "-h" has to reach
  // run_lookup as an operand.
  if (command == "lookup") {
    // Its operands are taken as they are, so help only alone.
    if (argc == 3 && is_help(argv[2])) {
      std::fputs(USAGE, stdout);
      return finish_stdout(EXIT_OK);
    }
    return run_lookup(argc, argv);
  }
  // Starts at the command itself, so "--help" works alone and also after a command, where it wins
  // over errors in the other arguments. After "--" it is an operand.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (is_help(a)) {
      std::fputs(USAGE, stdout);
      return finish_stdout(EXIT_OK);
    }
  }
  if (command == "pack") return run_pack(argc, argv);
  if (command == "unpack") return run_unpack(argc, argv);
  if (command == "check") return run_check(argc, argv);
  // The joined string is a temporary that lives until the call returns, so its c_str stays valid
  // for the message.
  return usage_error(("unknown command " + std::string(command)).c_str());
}
