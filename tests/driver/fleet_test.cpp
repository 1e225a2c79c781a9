// The fleet options through the program under the simulator: deferred
// downloads and their activation, dry runs, and the combinations refused
// before any drive is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "fleet_support.h"

namespace {

using namespace fleet;

// ---- defer, then activate ----------------------------------------------------

struct defer_case {
  // Becomes the test's name suffix and, behind "deferred_" or "activated_", the name of the report
  // copies kept for the schema check, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // Chooses the drive, the image it takes and the checks on what follows the activation: true for
  // the SAS drive with the 70000-byte image, false for the SATA drive with the 65536-byte one.
  bool scsi;
  std::vector<std::string> transfers;  // the download's CDBs
  // The progress line exactly as printed, newline included. The SCSI case, whose third piece is
  // short, has a ":" that the ATA case with its two full pieces lacks.
  std::string marks;
  // Compared as text with the logged CDB, so it must be lower-case hex with single spaces between
  // the bytes.
  std::string activation_cdb;
  // Printed whole in the activation line; the test also cuts the last four characters out of it as
  // the new revision, so that revision must be four characters long.
  std::string revisions;  // "OLD -> NEW"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be shown as a dump of the struct's bytes instead of its
// name.
void PrintTo(const defer_case& c, std::ostream* os) {
  *os << c.name;
}

class DeferThenActivate : public ::testing::TestWithParam<defer_case> {};

// The drive saves the image and keeps running its old revision until the
// activation; a second activation finds nothing deferred.
TEST_P(DeferThenActivate, RevisionChangesOnlyAtActivation) {
  const defer_case& c = GetParam();
  // One description serves all three runs. It still gives the drive's old revision, so a new
  // revision can only come from state kept between the runs, not from the fixture.
  const json fx =
      sim_fixture({c.scsi ? sas_drive("/dev/sg0", kSas) : sata_drive("/dev/sg0", kSata)});
  const std::string fw = write_temp_file("fw.bin", c.scsi ? kScsiImage : kAtaImage);
  const scratch_dir state;
  run_options machine;
  // Each run is a separate process, so what the drive saved has to outlast the first one. Passing
  // the same state directory to all three runs is what lets the second find the deferred image and
  // the third find it used up.
  machine.state_dir = state.path.string();
  const std::string report = temp_dir() + "/report.jsonl";

  // No -s is given, so the pieces have the default size of 32768 bytes, which the expected CDBs
  // carry as 80 00 (bytes) for SCSI and 40 (64 blocks of 512) for ATA.
  const ucp_run deferred =
      run_ucodepush(fx, {"--defer", "-f", fw, "-d", "/dev/sg0", "--report", report}, machine);
  EXPECT_EQ(after_banner(deferred.out),
            "Flashing microcode file " + fw + " to /dev/sg0\n" + c.marks +
                "Microcode Download to /dev/sg0 SUCCESSFUL\n"
                "Microcode saved on /dev/sg0; it takes effect at --activate or the next power "
                "cycle\n\n");
  EXPECT_EQ(deferred.err, "");
  EXPECT_EQ(deferred.code, 0);
  std::vector<std::string> sent;
  // Identification and probing are left out, and what could change the drive is kept: WRITE BUFFER
  // (3b) and the 12-byte pass-through with a data-out transfer (a1 0a; IDENTIFY reads, so its
  // second byte differs). TEST UNIT READY, all zeros, is kept too although no case expects it, so
  // that a readiness check after a deferred download shows up as an extra entry.
  for (const std::string& cdb : deferred.cdbs("/dev/sg0")) {
    if (cdb.rfind("3b", 0) == 0 || cdb.rfind("a1 0a", 0) == 0 || cdb == "00 00 00 00 00 00") {
      sent.push_back(cdb);
    }
  }
  EXPECT_TRUE(cdbs_are(sent, c.transfers)) << "the deferred download, and no readiness check";
  // The CDBs prove the offsets and lengths, this the data: the pieces put together must give the
  // image byte for byte.
  EXPECT_EQ(deferred.received("/dev/sg0"), c.scsi ? kScsiImage : kAtaImage);
  std::vector<json> lines = read_report(report);
  // Asserted, not expected, because the lines below index the vector. The drive's record comes
  // first and one more line follows it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "deferred");
  // JSON has no hexadecimal numbers, so mode 0Eh appears in the report as 14.
  EXPECT_EQ(lines[0]["mode"], 14);
  EXPECT_EQ(lines[0]["transfers"], c.transfers.size());
  // The copy has to be made here: the next run writes its report to the same path, and the check
  // for two lines after it shows that the old content is replaced and not added to.
  keep_report(report, std::string("deferred_") + c.name, deferred.code);

  // No file is named here; the drive activates what the first run left on it.
  const ucp_run activated =
      run_ucodepush(fx, {"--activate", "-d", "/dev/sg0", "--report", report}, machine);
  EXPECT_EQ(after_banner(activated.out),
            "Activating deferred microcode on /dev/sg0\n"
            "Microcode activated on /dev/sg0: " +
                c.revisions + "\n\n");
  EXPECT_EQ(activated.err, "");
  EXPECT_EQ(activated.code, 0);
  const std::vector<sim_command> commands = activated.commands("/dev/sg0");
  // The list's size stands for "not found". It is past the end, so the assertion after the loop
  // must stop the test before commands[at] is read. With several matches the last one would be
  // taken.
  std::size_t at = commands.size();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].cdb_hex == c.activation_cdb) at = i;
  }
  ASSERT_LT(at, commands.size()) << "no activation command";
  // Activation carries no data: the image is already on the drive, and the command only tells it
  // to switch.
  EXPECT_EQ(commands[at].dir, "none");
  EXPECT_EQ(commands[at].len, 0u);
  // A drive switching its microcode may take long to answer: cut off
  // mid-way it can be left unusable.
  EXPECT_EQ(commands[at].timeout, 120000u);
  if (c.scsi) {
    // Exactly two commands may follow the activation: with the activation at index 5, for
    // instance, the log must hold 8 entries. The assertion also guards the reads at at + 1 and at
    // + 2.
    ASSERT_EQ(commands.size(), at + 3);
    EXPECT_EQ(commands[at + 1].cdb_hex, "00 00 00 00 00 00");  // readiness
    // The gap is in microseconds. A TEST UNIT READY sent sooner could reach the drive while it is
    // still restarting on the new microcode.
    EXPECT_GE(gap_us(commands[at], commands[at + 1]), 1000000u) << "a second to start it";
    // An INQUIRY for 60h = 96 bytes. The revision has to be read again after the switch, since a
    // GOOD status alone does not show that the drive now runs something else.
    EXPECT_EQ(commands[at + 2].cdb_hex, "12 00 00 00 60 00");  // the revision again
  }
  lines = read_report(report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "activated");
  // The last four characters are the new revision: "N004 -> N005" has 12, so the cut starts at
  // index 8 and leaves "N005".
  EXPECT_EQ(lines[0]["revision_after"], c.revisions.substr(c.revisions.size() - 4));
  keep_report(report, std::string("activated_") + c.name, activated.code);

  // The activation has used up the deferred image, so the same command on the same state now fails
  // with 2. This run has no --report, so the activation's report stays as it was.
  const ucp_run again = run_ucodepush(fx, {"--activate", "-d", "/dev/sg0"}, machine);
  EXPECT_EQ(after_banner(again.out),
            "Activating deferred microcode on /dev/sg0\n"
            "/dev/sg0 has no deferred microcode to activate\n\n");
  EXPECT_EQ(again.code, 2);
}

// In the SCSI CDBs bytes 3 to 5 are the offset and 6 to 8 the length: the third is at 010000h =
// 65536 with 1170h = 4464 bytes, which completes the 70000. The ATA CDBs count in 512-byte blocks:
// 40h = 64 blocks each, the second at block offset 40h, which is 32768 bytes. The activation CDBs
// have zero for both offset and length.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeferThenActivate,
    ::testing::Values(defer_case{"Scsi",
                                 true,
                                 {"3b 0e 00 00 00 00 00 80 00 00", "3b 0e 00 00 80 00 00 80 00 00",
                                  "3b 0e 00 01 00 00 00 11 70 00"},
                                 " .  .  :  !\n",
                                 "3b 0f 00 00 00 00 00 00 00 00",
                                 "N004 -> N005"},
                      defer_case{"Ata",
                                 false,
                                 {"a1 0a 26 0e 40 00 00 00 40 92 00 00",
                                  "a1 0a 26 0e 40 00 40 00 40 92 00 00"},
                                 " .  .  !\n",
                                 "a1 06 20 0f 00 00 00 00 40 92 00 00",
                                 "CC43 -> CC44"}),
    [](const ::testing::TestParamInfo<defer_case>& p) { return std::string(p.param.name); });

// ---- activation answers --------------------------------------------------------

struct activation_case {
  // Forms the test's name and, behind "activation_", that of the kept report, so it must be unique
  // among the cases.
  const char* name;
  // The complete description of the simulated drive, with whatever faults or missing features make
  // it give the answer under test.
  json drive;
  std::vector<std::string> args;  // after --activate -d /dev/sg0
  std::string out;                // after the "Activating" line
  // The whole of standard error, which must be empty where the case says "". The sense and status
  // details are expected on standard output, the text of a failed system call here.
  std::string err;
  // Checked twice: as the status of the process and as exit_code in the drive's record. With one
  // drive in the run the two must agree.
  int code;
  // The report's word for the result. It separates cases that share exit code 2:
  // "nothing-deferred" when the drive had nothing to switch to, "unchanged" when it accepted the
  // command but kept its revision, "failed" for the rest.
  std::string outcome;
};

void PrintTo(const activation_case& c, std::ostream* os) {
  *os << c.name;
}

class Activation : public ::testing::TestWithParam<activation_case> {};

TEST_P(Activation, LineAndExitCode) {
  const activation_case& c = GetParam();
  // The report's name is relative while it is read back below from temp_dir(), so the program has
  // to run with that directory as its current one.
  std::vector<std::string> args = {"--activate", "-d", "/dev/sg0", "--report", "report.jsonl"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ucp_run r = run_ucodepush(sim_fixture({c.drive}), args);
  EXPECT_EQ(after_banner(r.out), "Activating deferred microcode on /dev/sg0\n" + c.out + "\n");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
  // A description without a device_type counts as 0, a disk, for which A1h is ATA PASS-THROUGH
  // (12) and allowed. Cases that end before an activation is sent, such as the dry run, go through
  // this loop without a timeout to compare.
  for (const sim_command& cmd : r.commands("/dev/sg0")) {
    // A CD drive is never sent A1h, which it takes as BLANK.
    if (c.drive.value("device_type", 0) != 0) {
      EXPECT_NE(cmd.cdb[0], 0xA1) << cmd.cdb_hex;
    }
    // Every activation, whatever its answer, has the download's timeout.
    if (is_activation(cmd)) {
      EXPECT_EQ(cmd.timeout, 120000u) << cmd.cdb_hex;
    }
  }
  const std::vector<json> lines = read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], c.outcome);
  EXPECT_EQ(lines[0]["exit_code"], c.code);
  keep_report(temp_dir() + "/report.jsonl", std::string("activation_") + c.name, r.code);
}

// Sense key 4 is HARDWARE ERROR. The fault matches on the opcode alone, so it hits WRITE BUFFER in
// whatever mode it is sent; here that is the activation.
const json kHardwareError = {{"opcode", "0x3b"}, {"sense", {{"key", 4}, {"asc", "0x44"}}}};
// Host status 03h is the kernel's DID_TIME_OUT: the command never got an answer from the drive.
// The program is expected to report it on standard error as a timed-out connection, with no ATA
// registers printed.
const json kAtaTimeout = {{"ata_command", "0x92"}, {"host_status", "0x03"}};
// Error 10h is "ID not found" and leaves the abort bit, 04h, clear; status 51h has the error bit
// set. An error other than an abort must be reported as a failure with its registers, not as
// "nothing deferred".
const json kAtaIdnf = {{"ata_command", "0x92"}, {"ata_error", "0x10"}, {"ata_status", "0x51"}};

// Apart from the dry run, which ends with 0, each case ends with 2, so the printed line and the
// outcome are what tell them apart. The two "AnswersGood" cases show why the revision is compared:
// the command succeeds, yet N004 or CC43 is still running. The ATA one gets there by a fault with
// status 0, limited to features 0Fh so that it answers the activation and no other subcommand.
INSTANTIATE_TEST_SUITE_P(
    Answers, Activation,
    ::testing::Values(
        activation_case{"ScsiNothingDeferred",
                        sas_drive("/dev/sg0", kSas),
                        {},
                        "/dev/sg0 has no deferred microcode to activate\n",
                        "",
                        2,
                        "nothing-deferred"},
        activation_case{"AtaNothingDeferred",
                        sata_drive("/dev/sg0", kSata),
                        {},
                        "/dev/sg0 has no deferred microcode to activate\n",
                        "",
                        2,
                        "nothing-deferred"},
        // A SAT layer without the 12-byte form gets the 16-byte one.
        activation_case{"AtaSixteenByteForm",
                        with(sata_drive("/dev/sg0", kSata), {{"sat", {{"pt12", false}}}}),
                        {},
                        "/dev/sg0 has no deferred microcode to activate\n",
                        "",
                        2,
                        "nothing-deferred"},
        // A disk whose IDENTIFY data says it has no DOWNLOAD MICROCODE is
        // refused before the command; with the override it is sent, and the
        // abort it gets does not say that nothing was deferred.
        activation_case{
            "AtaWithoutDownloadMicrocode",
            with(sata_drive("/dev/sg0", kSata), {{"identify", {{"download_microcode", false}}}}),
            {},
            "Error: /dev/sg0: the drive has no DOWNLOAD MICROCODE (reported by the drive: "
            "IDENTIFY DEVICE data); nothing is sent\n"
            "Microcode activation on /dev/sg0 FAILED\n",
            "",
            2,
            "failed"},
        activation_case{
            "AtaWithoutDownloadMicrocodeOverridden",
            with(sata_drive("/dev/sg0"), {{"identify", {{"download_microcode", false}}}}),
            {"--ignore-drive-limits"},
            "WARNING: /dev/sg0: the drive has no DOWNLOAD MICROCODE (reported by the drive: "
            "IDENTIFY DEVICE data); sent all the same (--ignore-drive-limits)\n"
            "/dev/sg0 does not support DOWNLOAD MICROCODE (IDENTIFY word 83)\n"
            "Microcode activation on /dev/sg0 FAILED\n",
            "",
            2,
            "failed"},
        activation_case{
            "ScsiHardwareError",
            with(sas_drive("/dev/sg0", kSas), {{"faults", json::array({kHardwareError})}}),
            {},
            "sense_key=0x04\nMicrocode activation on /dev/sg0 FAILED\n",
            "",
            2,
            "failed"},
        activation_case{
            "AtaTimeout",
            with(sata_drive("/dev/sg0", kSata), {{"faults", json::array({kAtaTimeout})}}),
            {},
            "Microcode activation on /dev/sg0 FAILED\n",
            "send_io: Connection timed out\n",
            2,
            "failed"},
        activation_case{"AtaOtherError",
                        with(sata_drive("/dev/sg0", kSata), {{"faults", json::array({kAtaIdnf})}}),
                        {},
                        "ATA Ret: Err 0x10, Dev 0x40, Status 0x51\n"
                        "Microcode activation on /dev/sg0 FAILED\n",
                        "",
                        2,
                        "failed"},
        // A drive that answers the activation GOOD with nothing deferred (as
        // scsi_debug does) runs what it ran: the revision says so.
        activation_case{"ScsiAnswersGoodWithNothingDeferred",
                        with(sas_drive("/dev/sg0"), {{"scsi_debug_ua", true}}),
                        {},
                        "SENSE=0x00, ACQ=0x00 ASCQ=0x00\n"
                        "WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n"
                        "Microcode activation on /dev/sg0 left revision N004 unchanged\n",
                        "",
                        2,
                        "unchanged"},
        activation_case{
            "AtaAnswersGoodWithNothingDeferred",
            with(sata_drive("/dev/sg0"), {{"faults", json::array({{{"ata_command", "0x92"},
                                                                   {"ata_features", "0x0f"},
                                                                   {"status", 0}}})}}),
            {},
            "Microcode activation on /dev/sg0 left revision CC43 unchanged\n",
            "",
            2,
            "unchanged"},
        activation_case{"CdDriveForcedPassThrough",
                        scsi_device("/dev/sg0", 5),
                        {"-p"},
                        "WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n"
                        "Force ata passthrough\n"
                        "Error: not a disk (peripheral device type 0x05): no ATA PASS-THROUGH "
                        "is sent\n"
                        "Microcode activation on /dev/sg0 FAILED\n",
                        "",
                        2,
                        "failed"},
        activation_case{"DryRun",
                        sata_drive("/dev/sg0", kSata),
                        {"--dry-run"},
                        "Dry run: limits of /dev/sg0: DOWNLOAD MICROCODE yes (identify), offsets "
                        "method yes (identify); timeout 120 s\n"
                        "Dry run: would send DOWNLOAD MICROCODE subcommand 0Fh to /dev/sg0\n",
                        "",
                        0,
                        "planned"}),
    [](const ::testing::TestParamInfo<activation_case>& p) { return std::string(p.param.name); });

// ---- combinations refused before any drive is touched ------------------------

struct refused_case {
  // Only names the test: a refused run keeps no report copy, so no file depends on it.
  const char* name;
  // The entire command line. File names in it are relative to the temporary directory, where the
  // test puts fw.bin and the FIFO.
  std::vector<std::string> args;
  std::string out;  // after the banner
  std::string err;  // "<argv0>" for the program
};

void PrintTo(const refused_case& c, std::ostream* os) {
  *os << c.name;
}

class Refused : public ::testing::TestWithParam<refused_case> {};

// The drive is present and fw.bin exists, so neither can be the cause of the refusal. What is left
// is the combination of options, which must end with 1, the code for a fatal command line error,
// and not with the 2 of a failed download.
TEST_P(Refused, ExitOneNothingSent) {
  const refused_case& c = GetParam();
  write_temp_file("fw.bin", kScsiImage);
  const std::string fifo = temp_dir() + "/report.fifo";
  // mkfifo fails when the name already exists, so a FIFO that is there already is used as it is.
  // Nothing ever opens it for reading, which is what its case needs: a non-blocking open for
  // writing then fails with "No such device or address".
  if (access(fifo.c_str(), F_OK) != 0) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  run_options opts;
  opts.timeout_seconds = 30;  // a FIFO without a reader must not hold the run
  const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}), c.args, opts);
  EXPECT_EQ(after_banner(normalise_banner(r.out)), c.out);
  std::string err = c.err;
  // getopt starts its messages with the program's own argv[0], which is known only after the run.
  // Only the first "<argv0>" is replaced, the 7 being its length, so an expected text may hold one
  // at most.
  if (const std::size_t at = err.find("<argv0>"); at != std::string::npos) {
    err.replace(at, 7, r.argv0);
  }
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.code, 1);
  // The search covers the whole log of the run, since a refusal must come before the drive is
  // touched in any way.
  for (const sim_command& cmd : r.log) EXPECT_NE(cmd.dev, "/dev/sg0") << cmd.raw.dump();
}

// Printed ahead of the usage text when nothing on the command line says what to do.
const std::string kNeedFile = "\nMust specify a firmware file or configuration file.\n";
// One text for all four options that conflict with --activate, so -f, -c, -k and --defer each have
// a case that expects it.
const std::string kSendsNoImage =
    "Error: --activate sends no image; it cannot be used with -f, -c, -k or --defer\n\n";
// Also expected when -i is given: a listing option does not stand in for naming the drives to
// activate.
const std::string kNeedsDrives = "Error: --activate needs drives named by -d or chosen by -m\n\n";

// In ReportWithoutName the word after --report is itself an option and must count as a missing
// name, not as a file called "--dry-run". ExistingCheckFirst breaks two rules at once, -f without
// a drive and -f with --activate, and fixes which message wins. In ShortDebugPrefix "--de" is also
// the start of --defer, so it must not be rejected as ambiguous; the run gets as far as asking for
// a file.
INSTANTIATE_TEST_SUITE_P(
    Combinations, Refused,
    ::testing::Values(
        refused_case{"ReportInMissingDirectory",
                     {"--report", "missing/report.jsonl", "-i"},
                     "\n",
                     "--report missing/report.jsonl: No such file or directory\n"},
        refused_case{"ReportToFifoWithoutReader",
                     {"-i", "--report", "report.fifo"},
                     "\n",
                     "--report report.fifo: No such device or address\n"},
        refused_case{"ReportWithoutName",
                     {"-i", "--report", "--dry-run"},
                     kUsage + "\n",
                     "<argv0>: option requires an argument -- 'report'\n"},
        refused_case{"ActivateWithFile",
                     {"--activate", "-f", "fw.bin", "-d", "/dev/sg0"},
                     kSendsNoImage,
                     ""},
        refused_case{"ActivateWithRules",
                     {"--activate", "-c", "rules.cfs", "-d", "/dev/sg0"},
                     kSendsNoImage,
                     ""},
        refused_case{"ActivateWithReportOnly",
                     {"--activate", "-k", "rules.cfs", "-d", "/dev/sg0"},
                     kSendsNoImage,
                     ""},
        refused_case{
            "ActivateWithDefer", {"--activate", "--defer", "-d", "/dev/sg0"}, kSendsNoImage, ""},
        refused_case{"ActivateWithoutDrives", {"--activate"}, kNeedsDrives, ""},
        refused_case{"ActivateListingWithoutDrives", {"--activate", "-i"}, kNeedsDrives, ""},
        refused_case{"DeferWholeImage",
                     {"--defer", "-u", "-f", "fw.bin", "-d", "/dev/sg0"},
                     "Error: --defer cannot be used with -u (a deferred download is segmented)\n\n",
                     ""},
        // The last of -s, -e and -u decides.
        refused_case{"DeferWholeImageLast",
                     {"-s", "16", "-u", "--defer", "-f", "fw.bin", "-d", "/dev/sg0"},
                     "Error: --defer cannot be used with -u (a deferred download is segmented)\n\n",
                     ""},
        // The existing checks come first.
        refused_case{"ExistingCheckFirst",
                     {"--activate", "-f", "fw.bin"},
                     "\nA device path or model number must be specified to load a specific "
                     "firmware file\n\n",
                     ""},
        // "--d" and "--de" still stand for --debug.
        refused_case{"ShortDebugPrefix", {"--de"}, kNeedFile + kUsage + "\n", ""}),
    [](const ::testing::TestParamInfo<refused_case>& p) { return std::string(p.param.name); });

// ---- dry runs --------------------------------------------------------------------

struct dry_case {
  const char* name;
  // Its "kind" also selects the default image, so a drive changed by with() still gets the image
  // for its kind.
  json drive;
  std::vector<std::string> args;  // "@fw" for the image
  std::size_t image_size;         // 0: the drive's own image
  std::string out;                // after the banner; "@fw" for the image's path
  // Empty in the cases where the program explains itself on standard output; a missing file is
  // reported here too, by the failed open.
  std::string err;
  // Also decides the expected outcome: 0 means "planned", anything else "failed".
  int code;
  std::string message;  // the drive record's message, "" for none; "@fw" for the image's path
};

void PrintTo(const dry_case& c, std::ostream* os) {
  *os << c.name;
}

// The search goes on behind the inserted path. Starting again at the same place would never end if
// the path itself contained "@fw".
std::string expand_fw(std::string text, const std::string& fw) {
  for (std::size_t at = text.find("@fw"); at != std::string::npos; at = text.find("@fw", at)) {
    text.replace(at, 3, fw);
    at += fw.size();
  }
  return text;
}

class DryRun : public ::testing::TestWithParam<dry_case> {};

// Identification only, then the plan line or the plan's refusal; the code as
// the real run would end with, a refused plan a failure.
TEST_P(DryRun, SendsOnlyIdentification) {
  const dry_case& c = GetParam();
  // Taken from the drive's description, so a case does not have to state separately which image
  // fits its drive.
  const bool scsi = c.drive["kind"] == "scsi";
  std::vector<std::uint8_t> image = scsi ? kScsiImage : kAtaImage;
  // An image of another size is not the one the simulated drive accepts. That does no harm here,
  // as a dry run never sends it.
  if (c.image_size != 0) image = test_image(c.image_size, 23);
  const std::string fw = write_temp_file("fw.bin", image);
  std::vector<std::uint8_t> cfs;
  // The rule fits the simulated SATA drive, whose model starts with KV-ST2000 and which runs CC43.
  // It names the image as fw.bin without a directory, which is why the RulesFile case expects
  // "fw.bin" and not "@fw" in its plan line. The file is written for every case, though only that
  // one passes it.
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin;CC44\n", 5, cfs), 0);
  write_temp_file("rules.cfs", cfs);
  std::vector<std::string> args = {"--dry-run", "--report", "report.jsonl"};
  for (const std::string& a : c.args) args.push_back(expand_fw(a, fw));
  const ucp_run r = run_ucodepush(sim_fixture({c.drive}), args);
  EXPECT_EQ(after_banner(r.out), expand_fw(c.out, fw));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, c.code);
  // A list of permitted commands is used instead of one of forbidden ones, so a new command that
  // is neither identification nor a probe fails here until it is added on purpose.
  EXPECT_TRUE(only_identification(r, "/dev/sg0"));
  EXPECT_TRUE(r.received("/dev/sg0").empty());
  const std::vector<json> lines = read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["dry_run"], true);
  // A dry run has its own word for success: "planned" keeps its records apart from those of a real
  // download.
  EXPECT_EQ(lines[0]["outcome"], c.code == 0 ? "planned" : "failed");
  // A refused plan keeps its reason, not only that it could not be sent.
  EXPECT_EQ(lines[0]["message"],
            c.message.empty() ? json(nullptr) : json(expand_fw(c.message, fw)));
  // Kept with the exit status as well, so the schema check can compare the two for planned and
  // refused runs alike.
  keep_report(temp_dir() + "/report.jsonl", std::string("dry_run_") + c.name, r.code);
}

// Holds "@fw", so it works only in texts that go through expand_fw. The cases whose file is not
// the test's image spell the line out.
const std::string kPlanFails = "Dry run: @fw could not be sent to /dev/sg0\n\n";
// The limits line of a dry run: a simulated SCSI drive reports none, an ATA
// drive its IDENTIFY words.
const std::string kScsiLimits =
    "Dry run: limits of /dev/sg0: none reported; timeout 120 s per command\n";
// The timeout at the end belongs to a plan that can be carried out. The refused plans below expect
// the limits line without it and therefore do not use these constants.
const std::string kAtaLimits =
    "Dry run: limits of /dev/sg0: DOWNLOAD MICROCODE yes (identify), offsets method yes "
    "(identify); timeout 120 s per command\n";

// The transfer count is the image size divided by the piece size, rounded up: 70000 / 32768 gives
// 3, and with -s 16 (16 * 512 = 8192) it gives 9. The size printed is that of a piece, not of the
// last transfer, so 20000 bytes appear as 1 transfer of 32768. 9 MiB in pieces of 8 MiB makes 2.
// Among the refusals, 1000 bytes fail because they are one block of 512 and 488 bytes over.
INSTANTIATE_TEST_SUITE_P(
    Plans, DryRun,
    ::testing::Values(
        dry_case{
            "FileToScsi",
            sas_drive("/dev/sg0", kSas),
            {"-f", "@fw", "-d", "/dev/sg0"},
            0,
            kScsiLimits +
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 07h in 3 transfers of "
                "32768 bytes (70000 bytes)\n\n",
            "",
            0,
            ""},
        dry_case{
            "ModelToAta",
            sata_drive("/dev/sg0", kSata),
            {"-m", "kv-st2000dm001", "-f", "@fw"},
            0,
            kAtaLimits +
                "Dry run: would send @fw to /dev/sg0 by DOWNLOAD MICROCODE subcommand 03h in 2 "
                "transfers of 32768 bytes (65536 bytes)\n\n",
            "",
            0,
            ""},
        dry_case{"RulesFile",
                 sata_drive("/dev/sg0", kSata),
                 {"-c", "rules.cfs"},
                 0,
                 "Scanning rules.cfs\n" + kAtaLimits +
                     "Dry run: would send fw.bin to /dev/sg0 by DOWNLOAD "
                     "MICROCODE subcommand 03h in 2 transfers of 32768 bytes (65536 bytes)\n\n",
                 "",
                 0,
                 ""},
        dry_case{
            "WholeImage",
            sas_drive("/dev/sg0", kSas),
            {"-u", "-f", "@fw", "-d", "/dev/sg0"},
            0,
            kScsiLimits +
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 05h in 1 transfer of "
                "70000 bytes\n\n",
            "",
            0,
            ""},
        dry_case{
            "OneSegment",
            sas_drive("/dev/sg0", kSas),
            {"-f", "@fw", "-d", "/dev/sg0"},
            20000,
            kScsiLimits +
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 07h in 1 transfer of "
                "32768 bytes (20000 bytes)\n\n",
            "",
            0,
            ""},
        dry_case{
            "Deferred",
            sas_drive("/dev/sg0", kSas),
            {"--defer", "-s", "16", "-f", "@fw", "-d", "/dev/sg0"},
            0,
            kScsiLimits +
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 0Eh in 9 transfers of "
                "8192 bytes (70000 bytes)\n\n",
            "",
            0,
            ""},
        // -u, then -s: the last of them decides, and the download is segmented.
        dry_case{
            "DeferredAfterWholeImage",
            sas_drive("/dev/sg0", kSas),
            {"-u", "-s", "16", "--defer", "-f", "@fw", "-d", "/dev/sg0"},
            0,
            kScsiLimits +
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 0Eh in 9 transfers of "
                "8192 bytes (70000 bytes)\n\n",
            "",
            0,
            ""},
        // -s 0 to an ATA drive: subcommand 3 in pieces of at most 8 MiB.
        dry_case{
            "NoSegmentsAtaOver8MiB",
            sata_drive("/dev/sg0", kSata),
            {"-s", "0", "-f", "@fw", "-d", "/dev/sg0"},
            9 * 1024 * 1024,
            kAtaLimits +
                "Dry run: would send @fw to /dev/sg0 by DOWNLOAD MICROCODE subcommand 03h in 2 "
                "transfers of 8388608 bytes (9437184 bytes)\n\n",
            "",
            0,
            ""},
        dry_case{
            "ForcedMethod",
            sata_drive("/dev/sg0", kSata),
            {"-w", "-f", "@fw", "-d", "/dev/sg0"},
            0,
            kAtaLimits +
                "WARNING: Option forces WRITE BUFFER CMD method on a ATA drive\n"
                "Force write buffer command\n"
                "Dry run: would send @fw to /dev/sg0 by WRITE BUFFER mode 07h in 2 transfers of "
                "32768 bytes (65536 bytes)\n\n",
            "",
            0,
            ""},
        dry_case{"TooBigForWholeImage",
                 sas_drive("/dev/sg0", kSas),
                 {"-u", "-f", "@fw", "-d", "/dev/sg0"},
                 9 * 1024 * 1024,
                 "Dry run: limits of /dev/sg0: none reported\n"
                 "send_write_buffer: image of 9437184 bytes is larger than one whole-image "
                 "transfer of 8 MiB\n" +
                     kPlanFails,
                 "",
                 2,
                 "send_write_buffer: image of 9437184 bytes is larger than one "
                 "whole-image transfer of 8 MiB"},
        dry_case{"MissingFile",
                 sas_drive("/dev/sg0", kSas),
                 {"-f", "missing.bin", "-d", "/dev/sg0"},
                 0,
                 "Couldn't open file missing.bin needed for /dev/sg0\n\n",
                 "fopen: No such file or directory\n",
                 2,
                 "Couldn't open file missing.bin needed for /dev/sg0"},
        dry_case{"NotARegularFile",
                 sas_drive("/dev/sg0", kSas),
                 {"-f", ".", "-d", "/dev/sg0"},
                 0,
                 "Error: the fw file is not a regular file\n"
                 "Dry run: . could not be sent to /dev/sg0\n\n",
                 "",
                 2,
                 "Dry run: . could not be sent to /dev/sg0"},
        dry_case{"NotWholeBlocksForAta",
                 sata_drive("/dev/sg0"),
                 {"-f", "@fw", "-d", "/dev/sg0"},
                 1000,
                 "Dry run: limits of /dev/sg0: DOWNLOAD MICROCODE yes (identify), offsets method "
                 "yes (identify)\n"
                 "send_ata_download: image of 1000 bytes is not a whole number of 512-byte "
                 "blocks, which DOWNLOAD MICROCODE cannot carry\n" +
                     kPlanFails,
                 "",
                 2,
                 "send_ata_download: image of 1000 bytes is not a whole number of 512-byte "
                 "blocks, which DOWNLOAD MICROCODE cannot carry"},
        dry_case{"NotADisk",
                 with(sas_drive("/dev/sg0"), {{"device_type", 5}}),
                 {"-p", "-f", "@fw", "-d", "/dev/sg0"},
                 0,
                 "Dry run: limits of /dev/sg0: none reported\n"
                 "WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n"
                 "Force ata passthrough\n"
                 "Error: not a disk (peripheral device type 0x05): no ATA PASS-THROUGH is sent\n" +
                     kPlanFails,
                 "",
                 2,
                 "Error: not a disk (peripheral device type 0x05): no ATA PASS-THROUGH is sent"}),
    [](const ::testing::TestParamInfo<dry_case>& p) { return std::string(p.param.name); });

// In model mode a matching SCSI drive turns the run's later ATA downloads
// into whole-image ones; a deferred download stays segmented.
TEST(DryRunModelMode, DeferredDownloadStaysSegmented) {
  // The ATA image goes to both drives: its 65536 bytes are 128 whole blocks, as DOWNLOAD MICROCODE
  // needs, and WRITE BUFFER takes any length.
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  json sas = sas_drive("/dev/sg0", kSas);
  // The SAS drive gets the SATA drive's model name so that a single -m selects both.
  sas["inquiry"]["product"] = "KV-ST2000DM001";
  // The order matters: the SCSI drive has to be handled before the ATA drive, because it affects
  // only the downloads after it.
  const json fx = sim_fixture({sas, sata_drive("/dev/sg1", kSata)});
  const std::string sas_line = "Dry run: would send " + fw + " to /dev/sg0 by WRITE BUFFER mode ";
  const std::string ata_line =
      "Dry run: would send " + fw + " to /dev/sg1 by DOWNLOAD MICROCODE subcommand ";
  // The reference run, without --defer: the ATA plan becomes subcommand 07h in one transfer of
  // 65536 bytes, while the SCSI plan before it keeps its two pieces.
  const ucp_run whole = run_ucodepush(fx, {"--dry-run", "-m", "KV-ST2000DM001", "-f", fw});
  const std::string sas_limits =
      "Dry run: limits of /dev/sg0: none reported; timeout 120 s per command\n";
  const std::string ata_limits =
      "Dry run: limits of /dev/sg1: DOWNLOAD MICROCODE yes (identify), offsets method yes "
      "(identify); timeout 120 s per command\n";
  EXPECT_EQ(after_banner(whole.out),
            sas_limits + sas_line + "07h in 2 transfers of 32768 bytes (65536 bytes)\n" +
                ata_limits + ata_line + "07h in 1 transfer of 65536 bytes\n\n");
  // The same drives and image with --defer: now the ATA plan must be 0Eh in two transfers of 32768
  // bytes. Subcommand 0Eh works by offsets, so the switch to a whole image must not reach it.
  const ucp_run deferred =
      run_ucodepush(fx, {"--dry-run", "--defer", "-m", "KV-ST2000DM001", "-f", fw});
  EXPECT_EQ(after_banner(deferred.out),
            sas_limits + sas_line + "0Eh in 2 transfers of 32768 bytes (65536 bytes)\n" +
                ata_limits + ata_line + "0Eh in 2 transfers of 32768 bytes (65536 bytes)\n\n");
  EXPECT_EQ(deferred.code, 0);
}

// -k and a listing already send nothing: --dry-run changes neither.
TEST(DryRunUnchanged, ReportOnlyAndListing) {
  std::vector<std::uint8_t> cfs;
  // This rule matches the SATA drive on /dev/sg0, so -k has a download to report and the
  // comparison is not between two empty results.
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin;CC44\n", 5, cfs), 0);
  write_temp_file("rules.cfs", cfs);
  const json fx = sim_fixture({sata_drive("/dev/sg0", kSata), sas_drive("/dev/sg1", kSas)});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-k", "rules.cfs"}, std::vector<std::string>{"-i"}}) {
    // Names the option in a failure message, since both passes run the same checks.
    SCOPED_TRACE(args[0]);
    // The plain run supplies the expected values, so the test holds whatever the listing looks
    // like, as long as --dry-run does not alter it.
    const ucp_run plain = run_ucodepush(fx, args);
    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dry-run");
    const ucp_run dry = run_ucodepush(fx, dry_args);
    EXPECT_EQ(after_banner(dry.out), after_banner(plain.out));
    EXPECT_EQ(dry.err, plain.err);
    EXPECT_EQ(dry.code, plain.code);
    // Equal output is not enough: the commands must match as well, so that --dry-run neither adds
    // a probe nor leaves out an identification.
    EXPECT_TRUE(commands_are(dry, "/dev/sg0", plain.cdbs("/dev/sg0")));
  }
}

}  // namespace
