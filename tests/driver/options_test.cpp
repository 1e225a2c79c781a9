// The command line: options, their errors, the combination checks, the
// repeated-option warnings and the exit codes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "support/harness.h"

namespace {

// Runs the program with a given command line and compares its standard output, standard error and
// exit code with exact expected text. A table of cases feeds one parameterised test, which fills
// the placeholders in the expected strings just before comparing, because the banner and the
// program path are known only at run time. The simulated machine has an empty drive list, so
// results depend on the options alone. The licence output is too long for the table and has its
// own test, which checks how it starts, divides and ends.
const nlohmann::json kNoDrives = nlohmann::json::object({{"drives", nlohmann::json::array()}});

struct option_case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // One element per argument, with no shell splitting: "-s", "8" is two arguments, "--tmc=--enump"
  // is one.
  std::vector<std::string> args;
  std::string out;  // "<banner>" stands for the normalised banner
  std::string err;  // "<argv0>" stands for the program as invoked
  int code;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, the
// struct would be shown as raw bytes.
void PrintTo(const option_case& c, std::ostream* os) {
  *os << c.name;
}

// Replaces every occurrence of key and returns the changed copy. The key must not be empty, since
// an empty one matches at every position and the loop would never end.
std::string expand(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    // Continue after the inserted text, so that a value which itself contains the key is not
    // expanded again.
    at += value.size();
  }
  return text;
}

// A std::string rather than a literal, so that B + "\n" in the table concatenates.
const std::string B = "<banner>";

// Every rules file the arguments name, as a usable one with no rules: a run
// reads its rules file before the first drive.
void write_rules_files_named(const std::vector<std::string>& args) {
  std::vector<std::uint8_t> no_rules;
  ASSERT_EQ(cfs_pack("# no rules\n", no_rules), 0);
  for (const std::string& a : args) {
    if (a.ends_with(".cfs")) write_temp_file(a, no_rules);
  }
}

class OptionCases : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionCases, PrintsAndExitsAsDocumented) {
  const option_case& c = GetParam();
  write_rules_files_named(c.args);
  const ucp_run r = run_ucodepush(kNoDrives, c.args);
  EXPECT_EQ(normalise_banner(r.out), expand(c.out, B, expected_banner()));
  EXPECT_EQ(r.err, expand(c.err, "<argv0>", r.argv0));
  EXPECT_EQ(r.code, c.code);
}

const std::string kNeedFile = "\nMust specify a firmware file or configuration file.\n";
// The scan of /dev found no sg node.
const std::string kNoSgNode = "No SCSI generic device (/dev/sg*) found; is the sg module loaded?\n";
const std::string kNeedDevice =
    "\nA device path or model number must be specified to load a specific firmware file\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OptionCases,
    ::testing::Values(
        option_case{"NoArguments", {}, kUsage + "\n", "", 1},
        option_case{"VersionAfterOptions", {"-i", "-s", "8", "-v"}, B + "\n", "", 0},
        option_case{"VersionStopsReading", {"-v", "-x"}, B + "\n", "", 0},
        option_case{"VersionAsArgument",
                    {"-f", "-v"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'f'\n",
                    1},
        option_case{"ShortOptionAsArgument",
                    {"-f", "-d", "/dev/sg0"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'f'\n",
                    1},
        option_case{"LongOptionAsArgument",
                    {"--tmc", "--enum"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'tmc'\n",
                    1},
        option_case{"LongOptionEqualsForm",
                    {"--tmc=--enump"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'tmc'\n",
                    1},
        option_case{"UnknownOption", {"-x"}, kUsage + "\n", "<argv0>: invalid option -- 'x'\n", 1},
        option_case{"MissingArgument",
                    {"-i", "-f"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'f'\n",
                    1},
        option_case{"StrayArgument", {"-l", "x"}, B + kUsage + "\n", "", 1},
        option_case{"ModelAlone", {"-m", "ABC123"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"DebugAlone", {"--debug"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{
            "NegativeNumberIsAnArgument", {"-m", "-5"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"ModelWithRulesFile",
                    {"-m", "X", "-c", "rules.cfs"},
                    B + "\nConfiguration File and Model Number modes cannot be used together\n" +
                        kUsage + "\n",
                    "",
                    1},
        option_case{
            "TwoForcedMethods",
            {"-p", "-w", "-f", "fw.bin", "-d", "/dev/sg0"},
            B + "\nCannot force two modes (e.g: -p -w ) on a single device\n" + kUsage + "\n",
            "",
            1},
        option_case{"FileWithoutDevice", {"-i", "-f", "image.bin"}, B + kNeedDevice + "\n", "", 1},
        option_case{"RulesFileWithNoDrives", {"-c", "rules.cfs"}, B + "\n", kNoSgNode, 0},
        option_case{"ListingWithNoDrives", {"-i"}, B + "\n", kNoSgNode, 64},
        option_case{"RulesFileWinsOverFirmwareFile",
                    {"-f", "a.bin", "-f", "b.bin", "-c", "rules.cfs", "-d", "/nonexistent/sg0"},
                    B + "\nConfiguration file provided, ignoring firmware file option\n" +
                        "Error: Could not open handle to /nonexistent/sg0\n\n",
                    "get_sg_fd: No such file or directory\n",
                    3},
        option_case{"RepeatedOptionsInOrder",
                    {"-k", "one.cfs", "-c", "two.cfs", "-s", "64", "-e", "32", "--tmc", "1",
                     "--tmc=-7", "-d", "/nonexistent/sg0"},
                    B + "WARNING: Multiple values given for -c. Using last value: two.cfs\n" +
                        "WARNING: Multiple values given for -s. Using last value: 32\n" +
                        "WARNING: Multiple values given for --tmc. Using last value: -7\n" +
                        "Error: Could not open handle to /nonexistent/sg0\n\n",
                    "get_sg_fd: No such file or directory\n",
                    3},
        option_case{"RepeatedFileAndModel",
                    {"-f", "a.bin", "-f", "b.bin", "-m", "abc-x", "-m", "abc-y"},
                    B + "WARNING: Multiple values given for -f. Using last value: b.bin\n" +
                        "WARNING: Multiple values given for -m. Using last value: ABC-Y\n\n",
                    kNoSgNode,
                    0},
        option_case{"SegmentSizeKeepsLowByte",
                    {"-s", "300", "-s", "300", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 44\n\n",
                    kNoSgNode,
                    64},
        option_case{"SegmentSizeLikeAtoi",
                    {"-s", "abc", "-e", " -1", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 255\n\n",
                    kNoSgNode,
                    64},
        option_case{"UnsegmentedAfterSize",
                    {"-s", "8", "-s", "16", "-u", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 0\n\n",
                    kNoSgNode,
                    64},
        // The options of later versions are taken by their whole names only;
        // the older ones keep their abbreviations ("--t" is --tmc).
        option_case{
            "HelpAbbreviated", {"--he"}, kUsage + "\n", "<argv0>: unrecognized option '--he'\n", 1},
        option_case{"VersionAbbreviated",
                    {"-i", "--vers"},
                    kUsage + "\n",
                    "<argv0>: unrecognized option '--vers'\n",
                    1},
        option_case{"TraceAbbreviated",
                    {"--tr", "-i"},
                    kUsage + "\n",
                    "<argv0>: unrecognized option '--tr'\n",
                    1},
        option_case{"SyslogAbbreviated",
                    {"-i", "--sys"},
                    kUsage + "\n",
                    "<argv0>: unrecognized option '--sys'\n",
                    1},
        option_case{"TmcAbbreviationKept",
                    {"--t", "1", "--t=2", "-i"},
                    B + "WARNING: Multiple values given for --tmc. Using last value: 2\n\n",
                    kNoSgNode,
                    64},
        option_case{"TraceAsArgument",
                    {"-f", "--trace", "-d", "/dev/sg0"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'f'\n",
                    1},
        option_case{
            "TraceAndSyslogWithNoDrives", {"--trace", "--syslog", "-i"}, B + "\n", kNoSgNode, 64},
        option_case{"HelpAfterAnError",
                    {"-x", "--help"},
                    kUsage + "\n",
                    "<argv0>: invalid option -- 'x'\n",
                    1},
        option_case{"DeviceMissingOutsideIteratingRun",
                    {"-f", "fw.bin", "-d", "/nonexistent/sg0", "-d", "/nonexistent/sg1"},
                    B + "Error: Could not open handle to /nonexistent/sg0\n\n",
                    "get_sg_fd: No such file or directory\n",
                    3}),
    [](const ::testing::TestParamInfo<option_case>& p) { return std::string(p.param.name); });

// --help answers at once, as -v does: what the program does and the pointer
// to the manual page on standard output, no banner, status 0, whatever
// follows it. (The docs tier checks its options and exit statuses against
// the manual page.)
TEST(Help, AnswersAtOnceWithoutBanner) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--help", "-x"}, {"-i", "-s", "8", "--help"}}) {
    SCOPED_TRACE(args.back());
    const ucp_run r = run_ucodepush(kNoDrives, args);
    EXPECT_EQ(r.out.rfind("ucodepush puts new firmware (microcode) into disk drives", 0), 0u)
        << r.out;
    EXPECT_EQ(r.out.find(std::string(80, '=')), std::string::npos) << "no banner";
    EXPECT_NE(r.out.find("ucodepush(8)"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\n\n") << "the final newline follows";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
}

// ---- the scan of /dev ----------------------------------------------------------------

struct scan_case {
  const char* name;
  nlohmann::json fixture;
  std::vector<std::string> args;
  std::string out;  // after the banner
  std::string err;
  int code;
};

void PrintTo(const scan_case& c, std::ostream* os) {
  *os << c.name;
}

class Scan : public ::testing::TestWithParam<scan_case> {};

// A scan that finds no sg node says so on standard error, once, in every
// kind of run that scans, and ends as a run with nothing to do; a scan that
// finds one, a run given -d and a scan that fails say nothing of it.
TEST_P(Scan, SaysWhenNoSgNodeIsFound) {
  const scan_case& c = GetParam();
  write_rules_files_named(c.args);
  const ucp_run r = run_ucodepush(c.fixture, c.args);
  EXPECT_EQ(after_banner(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
}

const nlohmann::json kNoSgDev = {{"dev_entries", {"sda", "null", "tty0", "bsg"}},
                                 {"drives", nlohmann::json::array()}};

INSTANTIATE_TEST_SUITE_P(
    RunKinds, Scan,
    ::testing::Values(
        scan_case{"Listing", kNoSgDev, {"-i"}, "\n", kNoSgNode, 64},
        scan_case{"Enum", kNoSgDev, {"--enum"}, "\n", kNoSgNode, 64},
        scan_case{"RulesFile", kNoSgDev, {"-c", "rules.cfs"}, "\n", kNoSgNode, 0},
        scan_case{"ReportOnly", kNoSgDev, {"-k", "rules.cfs"}, "\n", kNoSgNode, 0},
        scan_case{"ModelMode", kNoSgDev, {"-m", "KV1", "-f", "fw.bin"}, "\n", kNoSgNode, 0},
        scan_case{"EmptyDev",
                  {{"dev_entries", nlohmann::json::array()}, {"drives", nlohmann::json::array()}},
                  {"-i"},
                  "\n",
                  kNoSgNode,
                  64},
        scan_case{"SgNodeFound",
                  {{"dev_entries", {"sda", "sg0"}},
                   {"drives", {{{"path", "/dev/sg0"}, {"accept", nlohmann::json::array()}}}}},
                  {"-m", "KV1", "-f", "fw.bin"},
                  "/dev/sg0: \"SIMULATED DISK\" No model number match; skipping\n\n",
                  "",
                  0},
        scan_case{"DevicesGiven",
                  kNoSgDev,
                  {"-i", "-d", "/nonexistent/sg0"},
                  "Error: Could not open handle to /nonexistent/sg0\n\n",
                  "get_sg_fd: No such file or directory\n",
                  3},
        scan_case{"ScanFails",
                  {{"scandir_errno", "EACCES"}, {"drives", nlohmann::json::array()}},
                  {"-i"},
                  "\n",
                  "scandir: Permission denied\n",
                  1}),
    [](const ::testing::TestParamInfo<scan_case>& p) { return std::string(p.param.name); });

// ---- long options by name ---------------------------------------------------------

// The extension options, which are taken by their whole names only.
const std::vector<std::string> kExtensionOptions = {"report", "dry-run", "defer", "activate",
                                                    "help",   "version", "trace", "syslog"};
// Their abbreviations that stood for an original option before they existed
// and still do.
const std::map<std::string, std::string> kOriginalAbbreviations = {
    {"d", "debug"}, {"de", "debug"}, {"t", "tmc"}};

struct abbreviation_case {
  std::string typed;  // the option as written, "--def" or "--rep=x.json"
  std::string means;  // the whole option it stands for, "" for none
};

void PrintTo(const abbreviation_case& c, std::ostream* os) {
  *os << c.typed;
}

// Every abbreviation of every extension option, alone and with "=value".
std::vector<abbreviation_case> extension_abbreviations() {
  std::vector<abbreviation_case> cases;
  for (const std::string& name : kExtensionOptions) {
    for (std::size_t len = 1; len < name.size(); ++len) {
      const std::string prefix = name.substr(0, len);
      const auto original = kOriginalAbbreviations.find(prefix);
      const std::string means = original != kOriginalAbbreviations.end() ? original->second : "";
      for (const std::string& value : {std::string(), std::string("=x.json")}) {
        abbreviation_case c{"--" + prefix + value, means.empty() ? "" : "--" + means + value};
        if (std::none_of(cases.begin(), cases.end(),
                         [&](const abbreviation_case& o) { return o.typed == c.typed; })) {
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

class ExtensionAbbreviation : public ::testing::TestWithParam<abbreviation_case> {};

// An abbreviated extension option is an unrecognised option: getopt's
// line, the usage text, exit 1, no banner and no drive opened. One that
// abbreviated an original option before does what the original does.
TEST_P(ExtensionAbbreviation, IsUnrecognisedUnlessItWasAnOriginalOne) {
  const abbreviation_case& c = GetParam();
  const nlohmann::json one_drive = {
      {"drives", {{{"path", "/dev/sg0"}, {"accept", nlohmann::json::array()}}}}};
  const ucp_run r = run_ucodepush(one_drive, {c.typed, "-i", "-d", "/dev/sg0"});
  if (!c.means.empty()) {
    const ucp_run whole = run_ucodepush(one_drive, {c.means, "-i", "-d", "/dev/sg0"});
    EXPECT_EQ(normalise_banner(r.out), normalise_banner(whole.out));
    // getopt_long names the option as its table does: "--d" for --debug.
    const std::string typed_name = c.typed.substr(0, c.typed.find('='));
    const std::string whole_name = c.means.substr(0, c.means.find('='));
    EXPECT_EQ(r.err, expand(whole.err, "'" + whole_name + "'", "'" + typed_name + "'"));
    EXPECT_EQ(r.code, whole.code);
    return;
  }
  EXPECT_EQ(r.out, kUsage + "\n");
  EXPECT_EQ(r.err, r.argv0 + ": unrecognized option '" + c.typed + "'\n");
  EXPECT_EQ(r.code, 1);
  for (const sim_command& e : r.log) EXPECT_NE(e.event, "open") << e.raw.dump();
}

INSTANTIATE_TEST_SUITE_P(EveryPrefix, ExtensionAbbreviation,
                         ::testing::ValuesIn(extension_abbreviations()),
                         [](const ::testing::TestParamInfo<abbreviation_case>& p) {
                           std::string n;
                           for (const char ch : p.param.typed) {
                             if (ch == '=') break;
                             if (std::isalnum(static_cast<unsigned char>(ch)) != 0) n += ch;
                             if (ch == '-' && !n.empty()) n += '_';
                           }
                           return n +
                                  (p.param.typed.find('=') != std::string::npos ? "_value" : "");
                         });

// The original long options keep every abbreviation getopt_long gives them.
INSTANTIATE_TEST_SUITE_P(
    OriginalAbbreviations, OptionCases,
    ::testing::Values(
        option_case{"EnumAmbiguous",
                    {"--e"},
                    kUsage + "\n",
                    "<argv0>: option '--e' is ambiguous; possibilities: '--enum' '--enump'\n",
                    1},
        option_case{"EnuAmbiguous",
                    {"--enu"},
                    kUsage + "\n",
                    "<argv0>: option '--enu' is ambiguous; possibilities: '--enum' '--enump'\n",
                    1},
        option_case{"EnumExact", {"--enum"}, B + "\n", kNoSgNode, 64},
        option_case{"EnumpExact", {"--enump"}, B + "\n", kNoSgNode, 64},
        option_case{"DebugD", {"--d"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"DebugDe", {"--de"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"DebugDeb", {"--deb"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"DebugDebu", {"--debu"}, B + kNeedFile + kUsage + "\n", "", 1},
        option_case{"TmcT", {"--t", "5", "-i"}, B + "\n", kNoSgNode, 64},
        option_case{"TmcTmEquals", {"--tm=5", "-i"}, B + "\n", kNoSgNode, 64},
        // With --trace beside --tmc, "--t" is an entry of its own, which
        // the option parser names as it stands.
        option_case{"TmcTWithoutArgument",
                    {"-i", "--t"},
                    kUsage + "\n",
                    "<argv0>: option '--t' requires an argument\n",
                    1},
        option_case{"TmcTArgumentIsOption",
                    {"--t", "--enum"},
                    kUsage + "\n",
                    "<argv0>: option requires an argument -- 'tmc'\n",
                    1}),
    [](const ::testing::TestParamInfo<option_case>& p) { return std::string(p.param.name); });

// Passing -p and -w as well shows that -l is served before the combination checks, which refuse
// that pair in TwoForcedMethods.
TEST(License, PrintsBothTextsAfterTheBanner) {
  const ucp_run r = run_ucodepush(kNoDrives, {"-l", "-p", "-w"});
  EXPECT_EQ(r.code, 0);
  const std::string out = normalise_banner(r.out);
  // rfind with position 0 can match only at the start. The check is fatal because the substr below
  // would throw on output shorter than the banner.
  ASSERT_EQ(out.rfind(expected_banner(), 0), 0u) << out.substr(0, 400);
  const std::string rest = out.substr(expected_banner().size());
  EXPECT_EQ(rest.rfind("CORVANE END-USER LICENSE AGREEMENT\n", 0), 0u);
  const std::string separator = "\n" + std::string(69, '=') + "\n\n";
  const std::size_t at = rest.find(separator);
  // Must stop here on failure: npos plus the separator's 72 characters wraps round to 71, and the
  // checks below would then read from an arbitrary place.
  ASSERT_NE(at, std::string::npos);
  const std::string lgpl = rest.substr(at + separator.size());
  EXPECT_NE(
      lgpl.find(
          "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"),
      std::string::npos);
  // Ends in two newlines: the one closing the text's last line, then the one printed after it.
  const std::string last_lines =
      "apply, that proxy's public statement of acceptance of any version is\n"
      "permanent authorization for you to choose that version for the\n"
      "Library.\n\n";
  // Guards the unsigned subtraction below, which would wrap on a shorter text and make substr
  // throw.
  ASSERT_GE(lgpl.size(), last_lines.size());
  // Comparing the tail catches a text cut off part way, which the title check above would let
  // through.
  EXPECT_EQ(lgpl.substr(lgpl.size() - last_lines.size()), last_lines)
      << "the licence text must be complete, then the final newline";
  EXPECT_EQ(r.err, "");
}

}  // namespace
