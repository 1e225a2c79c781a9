// A run's outputs never land on its inputs or on its own streams: every
// output (the report, standard output, standard error) against every input
// (the -f image, each image a rule names, the rules file) reached by other
// names (the same name, a hard link, a symbolic link, a descriptor), in each
// kind of run; the report on standard output and standard error; closed
// standard descriptors; a report line written whole or not at all; and a
// firmware file that becomes an output while the run goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "fleet_support.h"

namespace {

using namespace fleet;

// The drives of every run here: a SAS drive for -f and -m, a SATA drive the
// rules are for.
json machine() {
  return sim_fixture({sas_drive("/dev/sg0", kSas), sata_drive("/dev/sg1", kSata)});
}

constexpr const char* FIRMWARE_FILE = "the firmware file of this run";
constexpr const char* RULES_FILE = "the rules file of this run";
constexpr const char* RULE_IMAGE = "an image named by the rules of this run";

// The run's inputs, written afresh into the test's directory: fw.lod for -f,
// rules.cfs whose rule names KV04.lod for the SATA drive. Returns what each
// holds.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> write_inputs() {
  std::vector<std::uint8_t> cfs;
  EXPECT_EQ(cfs_pack("KV-ST2000*;CC43;KV04.lod;CC44\n", 5, cfs), 0);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs = {
      {"fw.lod", kScsiImage}, {"KV04.lod", kAtaImage}, {"rules.cfs", cfs}};
  for (const auto& [name, bytes] : inputs) write_temp_file(name, bytes);
  return inputs;
}

// A kind of run and the inputs it reads, with how a refusal names them.
struct run_kind {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, const char*>> inputs;
};

const std::vector<run_kind>& run_kinds() {
  static const std::vector<run_kind> kinds = {
      {"direct", {"-f", "fw.lod", "-d", "/dev/sg0"}, {{"fw.lod", FIRMWARE_FILE}}},
      {"model", {"-m", "KV4000NM0025", "-f", "fw.lod"}, {{"fw.lod", FIRMWARE_FILE}}},
      {"rules", {"-c", "rules.cfs"}, {{"rules.cfs", RULES_FILE}, {"KV04.lod", RULE_IMAGE}}},
      {"report_only", {"-k", "rules.cfs"}, {{"rules.cfs", RULES_FILE}, {"KV04.lod", RULE_IMAGE}}},
      {"dry_run_direct",
       {"--dry-run", "-f", "fw.lod", "-d", "/dev/sg0"},
       {{"fw.lod", FIRMWARE_FILE}}},
      {"dry_run_rules",
       {"--dry-run", "-c", "rules.cfs"},
       {{"rules.cfs", RULES_FILE}, {"KV04.lod", RULE_IMAGE}}},
  };
  return kinds;
}

// How an output reaches the input.
enum name_kind { SAME_NAME, HARD_LINK, SYMBOLIC_LINK, DESCRIPTOR };
constexpr name_kind NAME_KINDS[] = {SAME_NAME, HARD_LINK, SYMBOLIC_LINK, DESCRIPTOR};
const char* name_kind_text(name_kind k) {
  static const char* const texts[] = {"same name", "hard link", "symbolic link", "descriptor"};
  return texts[k];
}

// The name the output is given for `input`: the input's own, a hard link or
// a symbolic link made now, or /proc/self/fd/3 with the input open on 3.
std::string other_name(const std::string& input, name_kind k) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_dir();
  fs::remove(dir / "link");
  if (k == HARD_LINK) fs::create_hard_link(dir / input, dir / "link");
  if (k == SYMBOLIC_LINK) fs::create_symlink(input, dir / "link");
  if (k == SAME_NAME) return input;
  return k == DESCRIPTOR ? "/proc/self/fd/3" : "link";
}

enum output_kind { REPORT, STANDARD_OUTPUT, STANDARD_ERROR };

// Every output against every input of every kind of run, by every name:
// refused with 1 before anything is written or sent, the input as it was.
TEST(Outputs, NeverLandOnAnInput) {
  for (const run_kind& kind : run_kinds()) {
    for (const auto& [input, what] : kind.inputs) {
      for (const output_kind output : {REPORT, STANDARD_OUTPUT, STANDARD_ERROR}) {
        for (const name_kind k : NAME_KINDS) {
          const auto inputs = write_inputs();
          const std::string name = other_name(input, k);
          std::string script = "exec \"$0\" \"$@\"";
          std::vector<std::string> args = kind.args;
          std::string refused;
          if (output == REPORT) {
            args.insert(args.end(), {"--report", name});
            if (k == DESCRIPTOR) script += " 3<" + input;
            refused = "Error: --report " + name + " is " + what + "; nothing was written to it\n";
          } else {
            const char* fd = output == STANDARD_OUTPUT ? "1" : "2";
            // A descriptor open on the input for reading and writing: the
            // shell truncates nothing.
            script += std::string(" ") + fd + (k == DESCRIPTOR ? "<>" + input : ">>" + name);
            refused = std::string("Error: ") +
                      (output == STANDARD_OUTPUT ? "standard output" : "standard error") + " is " +
                      what + "; nothing was written to it\n";
          }
          SCOPED_TRACE(std::string(kind.name) + ": " + input + " as " +
                       (output == REPORT            ? "the report"
                        : output == STANDARD_OUTPUT ? "standard output"
                                                    : "standard error") +
                       ", by " + name_kind_text(k));
          const ucp_run r = run_in_bash(machine(), script, args);
          EXPECT_EQ(r.code, 1) << r.out << r.err;
          // Said on the stream that is not the input, before the banner when
          // it is a standard stream; the input gets nothing, the final
          // newline neither.
          if (output == REPORT) {
            EXPECT_EQ(after_banner(r.out), "\n");
            EXPECT_EQ(r.err, refused);
          } else if (output == STANDARD_OUTPUT) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, refused);
          } else {
            EXPECT_EQ(r.out, refused + "\n");
            EXPECT_EQ(r.err, "");
          }
          for (const sim_command& c : r.log) EXPECT_NE(c.event, "open") << c.raw.dump();
          for (const auto& [file, bytes] : inputs) {
            EXPECT_EQ(read_file_bytes(temp_dir() + "/" + file), bytes) << file << " changed";
          }
        }
      }
    }
  }
}

// Each line of a report's text parsed; the lines that are not JSON counted.
std::size_t non_json_lines(const std::string& text) {
  std::size_t bad = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) bad += json::parse(line, nullptr, false).is_discarded() ? 1 : 0;
  return bad;
}

struct stream_case {
  const char* name;
  std::string script;  // the redirections after the program and its arguments
  std::string report;  // the name given to --report
  bool taken;          // the report goes to standard output; otherwise refused
  std::string log;     // a file standard output appends to, "" for the pipe
};

void PrintTo(const stream_case& c, std::ostream* os) {
  *os << c.name;
}

class ReportAndStreams : public ::testing::TestWithParam<stream_case> {};

// The report on standard output, by any name of it, is a report of its own:
// the JSON Lines there, after what standard output already held, and the
// run's text on standard error. On standard error, or on standard output
// when standard error writes to the same file, it is refused.
TEST_P(ReportAndStreams, StandardOutputTakesTheReportStandardErrorNever) {
  const stream_case& c = GetParam();
  const std::string earlier = "an earlier line of the log\n";
  if (!c.log.empty()) write_temp_file(c.log, earlier);
  const ucp_run r = run_in_bash(machine(), "exec \"$0\" \"$@\" " + c.script,
                                {"-i", "-d", "/dev/sg0", "-d", "/dev/sg1", "--report", c.report});
  const std::string log = c.log.empty() ? "" : read_file(temp_dir() + "/" + c.log);
  if (!c.taken) {
    const std::string refused =
        "Error: --report " + c.report + " is the run's standard error; nothing was written to it\n";
    EXPECT_EQ(r.code, 1);
    EXPECT_NE((r.out + r.err + log).find(refused), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(r.log.empty()) << "a drive was touched";
    // Standard error's log gets the run's message, and no report.
    if (!c.log.empty()) {
      EXPECT_EQ(log, earlier + refused);
    }
    return;
  }
  EXPECT_EQ(r.code, 66);
  const std::string report = c.log.empty() ? r.out : log.substr(earlier.size());
  if (!c.log.empty()) {
    EXPECT_EQ(log.substr(0, earlier.size()), earlier) << "the log lost a line";
  }
  EXPECT_EQ(non_json_lines(report), 0u) << report;
  const std::vector<json> lines = read_report_text(report);
  EXPECT_EQ(outcomes(lines), (std::vector<std::string>{"listed", "listed"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["exit_code"], 66);
  // The run's text, final newline included, on standard error.
  EXPECT_EQ(normalise_banner(r.err).substr(0, expected_banner().size()), expected_banner());
  EXPECT_NE(r.err.find("/dev/sg1 MN: KV-ST2000DM001"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReportAndStreams,
    ::testing::Values(
        stream_case{"Dash", "", "-", true, ""},
        stream_case{"DevStdout", "", "/dev/stdout", true, ""},
        stream_case{"ProcSelfFd1", "", "/proc/self/fd/1", true, ""},
        stream_case{"TheLogStandardOutputAppendsTo", ">>run.log", "run.log", true, "run.log"},
        stream_case{"DashWithStandardErrorMerged", "2>&1", "-", false, ""},
        stream_case{"DevStderr", "", "/dev/stderr", false, ""},
        stream_case{"ProcSelfFd2", "", "/proc/self/fd/2", false, ""},
        stream_case{"TheLogStandardErrorAppendsTo", "2>>err.log", "err.log", false, "err.log"}),
    [](const ::testing::TestParamInfo<stream_case>& p) { return std::string(p.param.name); });

struct closed_case {
  const char* name;
  std::string closing;  // the redirections that close descriptors
  bool output_lost;     // standard output was closed: its text is lost
};

void PrintTo(const closed_case& c, std::ostream* os) {
  *os << c.name;
}

class ClosedDescriptors : public ::testing::TestWithParam<closed_case> {};

// A standard descriptor closed at start is never handed to a file the run
// opens: no drive's sg node and no report becomes standard output, input or
// error. The download goes on; closed standard output is lost output.
TEST_P(ClosedDescriptors, NoFileTheRunOpensTakesTheirPlace) {
  const closed_case& c = GetParam();
  write_inputs();
  const ucp_run r = run_in_bash(
      machine(), "exec \"$0\" \"$@\" " + c.closing,
      {"-f", "KV04.lod", "-d", "/dev/sg1", "-d", "/dev/sg1", "--report", "report.jsonl"});
  EXPECT_EQ(r.code, c.output_lost ? 1 : 0);
  EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
  std::size_t opens = 0;
  for (const sim_command& cmd : r.log) {
    if (cmd.event != "open") continue;
    ++opens;
    EXPECT_GT(cmd.raw.value("result", -1), 2) << cmd.raw.dump();
  }
  EXPECT_EQ(opens, 2u);
  const std::string report = read_file(temp_dir() + "/report.jsonl");
  EXPECT_EQ(non_json_lines(report), 0u) << report;
  EXPECT_EQ(outcomes(read_report_text(report)), (std::vector<std::string>{"updated", "updated"}));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ClosedDescriptors,
                         ::testing::Values(closed_case{"StandardOutput", ">&-", true},
                                           closed_case{"StandardError", "2>&-", false},
                                           closed_case{"StandardInput", "<&-", false},
                                           closed_case{"AllThree", "<&- >&- 2>&-", true}),
                         [](const ::testing::TestParamInfo<closed_case>& p) {
                           return std::string(p.param.name);
                         });

// Standard output closed at start, with the report on it: the report is lost
// output, the run's text goes to standard error.
TEST(Outputs, ReportOnAClosedStandardOutputIsLost) {
  write_inputs();
  const ucp_run r = run_in_bash(machine(), "exec \"$0\" \"$@\" >&-",
                                {"-f", "KV04.lod", "-d", "/dev/sg1", "--report", "-"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: the report could not be written: Bad file descriptor\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Microcode Download to /dev/sg1 SUCCESSFUL\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
}

// A report line is in the file whole or not at all: a write that the file
// takes only in part (here a file size limit, as a full file system) is cut
// back to the end of the last whole record, and the report is written no
// more. The report is standard output appended to a log that stands just
// below the limit, which the simulator's own files stay under.
TEST(Outputs, ReportLineWholeOrNotAtAll) {
  write_inputs();
  const json fx = sim_fixture({sata_drive("/dev/sg0", kSata), sata_drive("/dev/sg1", kSata)});
  const std::vector<std::string> args = {"-f", "KV04.lod", "-d",       "/dev/sg0",
                                         "-d", "/dev/sg1", "--report", "-"};
  // The length of the first record, from a run without a limit.
  const ucp_run free = run_in_bash(fx, "exec \"$0\" \"$@\"", args);
  const std::size_t first = free.out.find('\n') + 1;
  ASSERT_GT(first, 1u) << free.out;

  constexpr std::size_t LIMIT = 1024 * 1024;
  const std::string before(LIMIT - first - 100, '#');  // room for the first record only
  const std::string log = write_temp_file("limited.log", before);
  const ucp_run limited = run_in_bash(fx, "ulimit -f 1024; exec \"$0\" \"$@\" >>limited.log", args);
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.code, 1);
  EXPECT_NE(limited.err.find("Error: the report could not be written: File too large\n"),
            std::string::npos)
      << limited.err;
  EXPECT_EQ(read_file(log), before + free.out.substr(0, first)) << "a cut line was left";
  EXPECT_EQ(limited.received("/dev/sg1"), kAtaImage);
}

// A name of an input that leads to the report only once the run has created
// it (a dangling link): the report is judged again once open, refused, and
// the file it created removed.
TEST(Outputs, InputNameThatLeadsToTheNewReport) {
  namespace fs = std::filesystem;
  const fs::path dir = temp_dir();
  fs::remove(dir / "report.jsonl");
  fs::remove(dir / "dangling.lod");
  fs::create_symlink("report.jsonl", dir / "dangling.lod");
  const ucp_run r = run_ucodepush(
      machine(), {"-f", "dangling.lod", "-d", "/dev/sg0", "--report", "report.jsonl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: --report report.jsonl is the firmware file of this run; nothing was written "
            "to it\n");
  EXPECT_FALSE(fs::exists(dir / "report.jsonl")) << "the refused report was left behind";
  EXPECT_TRUE(r.log.empty()) << "a drive was touched";
}

// A firmware file that comes to be an output while the run goes on (here
// replaced by a link to the report before the second drive's download) is
// refused when it is opened, before a byte of it is read: the report's own
// records are never sent as firmware.
TEST(Outputs, FirmwareFileThatBecameTheReportIsNotRead) {
  write_inputs();
  namespace fs = std::filesystem;
  const fs::path dir = temp_dir();
  run_options opts;
  // The second drive answers INQUIRY slowly: time to replace the file.
  opts.signal_log_text = "\"event\":\"open\",\"dev\":\"/dev/sg1\"";
  opts.on_log = [&dir] {
    fs::remove(dir / "late.lod");
    fs::create_hard_link(dir / "report.jsonl", dir / "late.lod");
  };
  fs::copy_file(dir / "fw.lod", dir / "late.lod", fs::copy_options::overwrite_existing);
  const json fx = sim_fixture(
      {sas_drive("/dev/sg0", kSas), slow(sas_drive("/dev/sg1", kSas), {{"opcode", "0x12"}}, 300)});
  const ucp_run r = run_ucodepush(
      fx, {"-f", "late.lod", "-d", "/dev/sg0", "-d", "/dev/sg1", "--report", "report.jsonl"}, opts);
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_TRUE(r.received("/dev/sg1").empty()) << "the report was sent as firmware";
  const std::string refused = "Error: late.lod is the report of this run; nothing was read from it";
  EXPECT_NE(r.out.find(refused + "\nFW Download FAILED\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 2);
  const std::vector<json> lines = read_report((dir / "report.jsonl").string());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["outcome"], "failed");
  EXPECT_EQ(lines[1]["message"], refused);
  EXPECT_EQ(lines[1]["transfers"], 0);
  keep_report((dir / "report.jsonl").string(), "firmware_file_became_the_report", r.code);
}

}  // namespace
