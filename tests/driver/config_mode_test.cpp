// Rules-file mode: which drives are looked up, when the file is read, what
// each lookup outcome prints and leaves as the exit code, and the revision
// check after a download.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

// 65536 bytes are 128 blocks of 512, which the download tests see sent in two transfers of 64
// blocks, one " . " each.
const std::vector<std::uint8_t> kImage = test_image(65536, 7);

// The drive the rules below are for, at CC43, with Trusted Computing: it
// takes kImage and then reports CC44.
const sata_model kKv = {.trusted = true, .image = image_of(kImage, "CC44")};

// Writes rules.cfs (and the image it names) into the test's directory,
// where the program runs.
std::string write_rules(const std::string& text) {
  std::vector<std::uint8_t> cfs;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(cfs_pack(text, 5, cfs), 0);
  write_temp_file("fw.bin", kImage);
  write_temp_file("rules.cfs", cfs);
  // The relative name is returned because the program repeats it as given, and the tests compare
  // messages such as "Scanning rules.cfs".
  return "rules.cfs";
}

// Takes kv_drive's defaults from CC43 to CC44. A drive that already runs CC44 fits field 4 and is
// up to date.
const std::string kRule = "KV-ST2000*;CC43;fw.bin;CC44\n";

TEST(RulesFile, FileIsReadWhenTheFirstQualifyingDriveIsReached) {
  const json sas = sas_drive("/dev/sg0", {.product = "KV4000NM"});
  const json other =
      sata_drive("/dev/sg1", {.model = "ST1000-OTHER", .serial = "S1", .firmware = "AB12"});
  const std::string cfs = write_rules(kRule);
  const ucp_run r =
      run_ucodepush(sim_fixture({sas, other, sata_drive("/dev/sg2", kKv)}), {"-i", "-c", cfs});
  EXPECT_EQ(after_banner(r.out),
            "SEAGATE   /dev/sg0 MN: KV4000NM                SN: SIM00000             FW: N004\n"
            "ATA       /dev/sg1 MN: ST1000-OTHER            SN: S1                   FW: AB12\n"
            "ATA       /dev/sg2 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43\n"
            "Scanning rules.cfs\n"
            "Flashing microcode file fw.bin to /dev/sg2\n"
            " .  .  !\n"
            "Microcode Download to /dev/sg2 SUCCESSFUL & verified\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.received("/dev/sg2"), kImage);
  EXPECT_EQ(r.code, 66);  // listing run: two models carry KV
}

// A usable rules file that no drive needs: read, and never announced.
TEST(RulesFile, ScanningOnlyWhenADriveNeedsTheRules) {
  const std::string cfs = write_rules(kRule);
  const ucp_run r = run_ucodepush(sim_fixture({sim_scsi_drive("/dev/sg0")}), {"-c", cfs});
  EXPECT_EQ(after_banner(r.out), "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST(RulesFile, ReportOnly) {
  const std::string cfs = write_rules(kRule + "KV9*;*;other.bin;X\n");
  json up_to_date = with(sata_drive("/dev/sg1", kKv), {{"identify", {{"firmware", "CC44"}}}});
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg0", kKv), up_to_date}), {"-k", cfs});
  EXPECT_EQ(after_banner(r.out),
            "Scanning rules.cfs\n/dev/sg0 needs update FW file ::fw.bin::\n\n");
  EXPECT_EQ(r.err, "/dev/sg1 [CC44] firmware is up to date\n");
  for (const std::string& c : r.cdbs("/dev/sg0")) EXPECT_NE(c.substr(0, 5), "a1 0a") << c;
  EXPECT_EQ(r.code, 5);
  const ucp_run only = run_ucodepush(sim_fixture({sata_drive("/dev/sg0", kKv)}), {"-k", cfs});
  EXPECT_EQ(only.code, 0);
}

// One rule text with the complete error output and the exit code for two identical drives. The
// name becomes part of the test name, so it may hold only letters and digits.
struct outcome_case {
  const char* name;
  std::string rules;
  std::string err;
  int code;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const outcome_case& c, std::ostream* os) {
  *os << c.name;
}

class LookupOutcomes : public ::testing::TestWithParam<outcome_case> {};

TEST_P(LookupOutcomes, MessageAndExitCode) {
  const outcome_case& c = GetParam();
  const std::string cfs = write_rules(c.rules);
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg0", kKv), sata_drive("/dev/sg1", kKv)}),
                    {"-c", cfs, "-d", "/dev/sg0", "-d", "/dev/sg1"});
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
  // The product column of the messages is the INQUIRY product, which libata
  // fills from the model's first 16 characters.
}

// The rule texts each lead to one outcome. In NoRuleApplies the model matches but field 2 is
// blank, so nothing is recorded and the general message with exit code 4 follows. In UpToDate,
// CC4? takes the running CC43 although CC42 in field 2 does not. The last two differ in which of
// fields 1 and 2 fails, and the message names MN or FW to match.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LookupOutcomes,
    ::testing::Values(
        outcome_case{"NoRuleApplies", "KV-ST2000*;;fw.bin;CC44\n",
                     "/dev/sg0 [CC43] does not match any entries in rules.cfs\n"
                     "/dev/sg1 [CC43] does not match any entries in rules.cfs\n",
                     4},
        outcome_case{"UpToDate", "KV-ST2000*;CC42;fw.bin;CC4?\n",
                     "/dev/sg0 [CC43] firmware is up to date\n"
                     "/dev/sg1 [CC43] firmware is up to date\n",
                     5},
        outcome_case{"ModelMatchesNoRule", "ST*;CC43;fw.bin;CC44\n",
                     "/dev/sg0 MN [KV-ST2000DM001] does not match any entries in rules.cfs\n"
                     "/dev/sg1 MN [KV-ST2000DM001] does not match any entries in rules.cfs\n",
                     6},
        outcome_case{"RevisionMatchesNoRule", "KV-ST2000*;CC40;fw.bin;CC44\n",
                     "/dev/sg0 FW [CC43] does not match any entries in rules.cfs\n"
                     "/dev/sg1 FW [CC43] does not match any entries in rules.cfs\n",
                     7},
        // A syntax error ends the run before the first drive.
        outcome_case{"SyntaxError", "KV-ST2000*;CC43;fw.bin\n", "Syntax error in rules.cfs\n", 1}),
    [](const ::testing::TestParamInfo<outcome_case>& p) { return std::string(p.param.name); });

// The rules file is opened, read, deciphered and checked whole before the
// first drive: one that fails any of these ends the run with 1 and its
// message before any drive is opened, whether a drive would need it or
// not, in every kind of run that names one. "Scanning" is not printed, and
// the report holds the run record alone.
TEST(RulesFile, UnusableRulesEndTheRunBeforeAnyDrive) {
  write_temp_file("noise.cfs", test_image(300, 9));
  // A FIFO that nothing writes to: the run must not wait on it.
  const std::string fifo = temp_dir() + "/rules.fifo";
  ASSERT_TRUE(access(fifo.c_str(), F_OK) == 0 || mkfifo(fifo.c_str(), 0600) == 0);
  std::vector<std::uint8_t> cfs;
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin\n", 5, cfs), 0);
  write_temp_file("syntax.cfs", cfs);
  // The first rule decides every lookup of these drives; the malformed line
  // behind it is never met by one.
  ASSERT_EQ(cfs_pack(kRule + "KV9*;*;other.bin\n", 5, cfs), 0);
  write_temp_file("late-syntax.cfs", cfs);
  write_temp_file("fw.bin", kImage);

  struct rules_case {
    std::string file, err;
  };
  const std::vector<rules_case> files = {
      {"absent.cfs", "Could not open absent.cfs\n"},
      {".", "Could not open .\n"},
      {"rules.fifo", "Could not open rules.fifo\n"},
      {"noise.cfs", "Could not decrypt noise.cfs\n"},
      {"syntax.cfs", "Syntax error in syntax.cfs\n"},
      {"late-syntax.cfs", "Syntax error in late-syntax.cfs\n"},
  };
  const json other =
      sata_drive("/dev/sg1", {.model = "ST1000-OTHER", .serial = "S1", .firmware = "AB12"});
  const std::vector<std::pair<const char*, json>> machines = {
      {"drives that need the rules",
       sim_fixture({sata_drive("/dev/sg0", kKv), sata_drive("/dev/sg1", kKv)})},
      {"drives that do not", sim_fixture({sim_scsi_drive("/dev/sg0"), other})},
      {"no drive", sim_fixture({})},
  };
  const std::vector<std::vector<std::string>> kinds = {
      {"-c"}, {"-k"}, {"--dry-run", "-c"}, {"-i", "-c"}};
  run_options opts;
  opts.timeout_seconds = 30;
  for (const rules_case& c : files) {
    for (const auto& [machine, fx] : machines) {
      for (const std::vector<std::string>& kind : kinds) {
        std::vector<std::string> args = kind;
        args.insert(args.end(), {c.file, "--report", "report.jsonl"});
        SCOPED_TRACE(c.file + ", " + machine + ", " + kind.front());
        const ucp_run r = run_ucodepush(fx, args, opts);
        EXPECT_EQ(after_banner(r.out), "\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, 1);
        for (const sim_command& cmd : r.log) EXPECT_NE(cmd.event, "open") << cmd.raw.dump();
        const std::string report = read_file(temp_dir() + "/report.jsonl");
        EXPECT_EQ(json::parse(report.substr(0, report.find('\n')))["record"], "run") << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
      }
    }
  }
}

TEST(RulesFile, TrustedOnlySkipsOtherDrives) {
  const std::string cfs = write_rules(kRule);
  json untrusted = sata_drive("/dev/sg0", kKv);
  untrusted["identify"]["trusted"] = false;
  const ucp_run r = run_ucodepush(sim_fixture({untrusted}), {"-t", "-k", cfs});
  EXPECT_EQ(after_banner(r.out), "Skipping /dev/sg0 since only processing ZTCA drives\n\n");
  EXPECT_EQ(r.code, 0);
}

struct verify_case {
  const char* name;
  std::string new_fw;  // what the drive reports after the download ("" unchanged)
  json fault;          // a fault on the read-back, or null
  std::string err;
  bool verified;
};

void PrintTo(const verify_case& c, std::ostream* os) {
  *os << c.name;
}

class Verification : public ::testing::TestWithParam<verify_case> {};

TEST_P(Verification, AfterDownload) {
  const verify_case& c = GetParam();
  sata_model m = kKv;
  m.image->new_revision = c.new_fw;
  json d = sata_drive("/dev/sg0", m);
  if (!c.fault.is_null()) d["faults"] = json::array({c.fault});
  const std::string cfs = write_rules(kRule);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-c", cfs});
  EXPECT_EQ(r.err, c.err);
  const std::string tail = c.verified ? "Microcode Download to /dev/sg0 SUCCESSFUL & verified\n\n"
                                      : " .  .  !\nDownload FAILED\n\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(r.code, c.verified ? 0 : 2);
}

// kRule expects CC44 after the download, and the cases are the ways in which the read-back can
// answer. An empty revision leaves the drive at CC43, so nothing changed. CC99 is a change, but
// not one that field 4 takes. In ReadBackFails the drive does reach CC44, yet a revision that
// cannot be read counts as a failed download.
INSTANTIATE_TEST_SUITE_P(
    Verify, Verification,
    ::testing::Values(verify_case{"Matches", "CC44", nullptr, "", true},
                      verify_case{"Unchanged", "", nullptr,
                                  "Error: Firmware revision change verification failed.\n", false},
                      verify_case{"OtherRevision", "CC99", nullptr,
                                  "Error: Firmware revision does not match CFS file.\n", false},
                      // Identification sends three 12-byte IDENTIFY commands; the fourth is
                      // the read-back.
                      verify_case{"ReadBackFails",
                                  "CC44",
                                  {{"opcode", "0xa1"},
                                   {"ata_command", "0xec"},
                                   {"occurrence", 4},
                                   {"ioctl_errno", "EIO"}},
                                  "send_io: Input/output error\n"
                                  "WARNING: Unabled to verify firmware revision change.\n",
                                  false}),
    [](const ::testing::TestParamInfo<verify_case>& p) { return std::string(p.param.name); });

// With -e (subcommand 0Eh) the drive saves the image and runs it after its
// next activation: its revision cannot have changed yet, so it is not read
// back, and the download is reported as the success it is.
TEST(RulesFile, DeferredDownloadIsNotVerified) {
  const std::string cfs = write_rules(kRule);
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg0", kKv)}), {"-e", "64", "-c", cfs});
  EXPECT_EQ(after_banner(r.out),
            "Scanning rules.cfs\n"
            "Flashing microcode file fw.bin to /dev/sg0\n"
            " .  .  !\n"
            "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> sent = r.cdbs("/dev/sg0");
  // Identification, READ LOG EXT of the IDENTIFY DEVICE data log's Supported
  // Capabilities page (a deferred download asks for it; this drive has no
  // such log and aborts it), then the two transfers.
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[6], "85 09 0e 00 00 00 01 00 30 00 03 00 00 40 2f 00");
  EXPECT_EQ(sent[7], "a1 0a 26 0e 40 00 00 00 40 92 00 00");
  EXPECT_EQ(sent[8], "a1 0a 26 0e 40 00 40 00 40 92 00 00");
  EXPECT_EQ(r.received("/dev/sg0"), kImage);
}

TEST(RulesFile, LastOutcomeDecidesAcrossDrives) {
  // An up-to-date drive (5), then one whose firmware file is missing: the
  // missing file only counts when nothing came before it.
  const std::string cfs = write_rules("KV-ST2000*;CC43;missing.bin;CC44\n");
  const ucp_run r = run_ucodepush(
      sim_fixture({with(sata_drive("/dev/sg0", kKv), {{"identify", {{"firmware", "CC44"}}}}),
                   sata_drive("/dev/sg1", kKv)}),
      {"-c", cfs});
  EXPECT_NE(r.out.find("Couldn't open file missing.bin needed for /dev/sg1\n"), std::string::npos);
  EXPECT_EQ(r.code, 5);
  // A verified download after an earlier failure leaves 0.
  const std::string cfs2 = write_rules(kRule);
  json refusing = sata_drive("/dev/sg0", kKv);
  refusing["abort_download"] = true;
  const ucp_run r2 =
      run_ucodepush(sim_fixture({refusing, sata_drive("/dev/sg1", kKv)}), {"-c", cfs2});
  EXPECT_NE(r2.out.find("FW Download FAILED\n"), std::string::npos) << r2.out;
  EXPECT_NE(r2.out.find("Microcode Download to /dev/sg1 SUCCESSFUL & verified\n"),
            std::string::npos);
  EXPECT_EQ(r2.code, 0);
}

}  // namespace
