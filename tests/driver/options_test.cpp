// The command line: options, their errors, the combination checks, the
// repeated-option warnings and the exit codes, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "support/harness.h"

namespace {

const nlohmann::json kNoDrives = nlohmann::json::object({{"drives", nlohmann::json::array()}});

struct option_case {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // "<banner>" stands for the normalised banner
  std::string err;  // "<argv0>" stands for the program as invoked
  int code;
};

void PrintTo(const option_case& c, std::ostream* os) {
  *os << c.name;
}

std::string expand(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

const std::string B = "<banner>";

class OptionCases : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionCases, PrintsAndExitsAsDocumented) {
  const option_case& c = GetParam();
  // Every rules file named is a usable one (with no rules): the run reads it
  // before the first drive.
  std::vector<std::uint8_t> no_rules;
  ASSERT_EQ(cfs_pack("# no rules\n", no_rules), 0);
  for (const std::string& a : c.args) {
    if (a.ends_with(".cfs")) write_temp_file(a, no_rules);
  }
  const ucp_run r = run_ucodepush(kNoDrives, c.args);
  EXPECT_EQ(normalise_banner(r.out), expand(c.out, B, expected_banner()));
  EXPECT_EQ(r.err, expand(c.err, "<argv0>", r.argv0));
  EXPECT_EQ(r.code, c.code);
}

const std::string kNeedFile = "\nMust specify a firmware file or configuration file.\n";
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
        option_case{"RulesFileWithNoDrives", {"-c", "rules.cfs"}, B + "\n", "", 0},
        option_case{"ListingWithNoDrives", {"-i"}, B + "\n", "", 64},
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
                    "",
                    0},
        option_case{"SegmentSizeKeepsLowByte",
                    {"-s", "300", "-s", "300", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 44\n\n",
                    "",
                    64},
        option_case{"SegmentSizeLikeAtoi",
                    {"-s", "abc", "-e", " -1", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 255\n\n",
                    "",
                    64},
        option_case{"UnsegmentedAfterSize",
                    {"-s", "8", "-s", "16", "-u", "-i"},
                    B + "WARNING: Multiple values given for -s. Using last value: 0\n\n",
                    "",
                    64},
        option_case{"DeviceMissingOutsideIteratingRun",
                    {"-f", "fw.bin", "-d", "/nonexistent/sg0", "-d", "/nonexistent/sg1"},
                    B + "Error: Could not open handle to /nonexistent/sg0\n\n",
                    "get_sg_fd: No such file or directory\n",
                    3}),
    [](const ::testing::TestParamInfo<option_case>& p) { return std::string(p.param.name); });

TEST(License, PrintsBothTextsAfterTheBanner) {
  const ucp_run r = run_ucodepush(kNoDrives, {"-l", "-p", "-w"});
  EXPECT_EQ(r.code, 0);
  const std::string out = normalise_banner(r.out);
  ASSERT_EQ(out.rfind(expected_banner(), 0), 0u) << out.substr(0, 400);
  const std::string rest = out.substr(expected_banner().size());
  EXPECT_EQ(rest.rfind("CORVANE END-USER LICENSE AGREEMENT\n", 0), 0u);
  const std::string separator = "\n" + std::string(69, '=') + "\n\n";
  const std::size_t at = rest.find(separator);
  ASSERT_NE(at, std::string::npos);
  const std::string lgpl = rest.substr(at + separator.size());
  EXPECT_NE(
      lgpl.find(
          "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"),
      std::string::npos);
  const std::string last_lines =
      "apply, that proxy's public statement of acceptance of any version is\n"
      "permanent authorization for you to choose that version for the\n"
      "Library.\n\n";
  ASSERT_GE(lgpl.size(), last_lines.size());
  EXPECT_EQ(lgpl.substr(lgpl.size() - last_lines.size()), last_lines)
      << "the licence text must be complete, then the final newline";
  EXPECT_EQ(r.err, "");
}

}  // namespace
