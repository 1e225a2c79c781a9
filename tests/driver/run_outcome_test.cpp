// What a whole run tells its caller, whatever happened around it: a run that
// reached no drive, output that could not be written, merged logs, signals
// during a download, system error messages, and two runs against one drive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

const std::vector<std::uint8_t> kScsiImage = test_image(100000, 11);
const std::vector<std::uint8_t> kAtaImage = test_image(65536, 12);

// The drives take any image of these sizes.
const scsi_model kSas = {.product = "KV4000NM0025", .image = any_image(kScsiImage.size(), "N005")};
const sata_model kSata = {.image = any_image(kAtaImage.size(), "CC44")};

// rules.cfs (and the image it names) in the test's directory, where the
// program runs.
std::string write_rules() {
  std::vector<std::uint8_t> cfs;
  EXPECT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin;CC44\n", 5, cfs), 0);
  write_temp_file("fw.bin", kAtaImage);
  return write_temp_file("rules.cfs", cfs);
}

bool opened(const ucp_run& r, const std::string& dev) {
  for (const sim_command& c : r.log) {
    if (c.event == "open" && c.dev == dev) return true;
  }
  return false;
}

// ---- a run that reached no drive --------------------------------------------

struct unreached_case {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const unreached_case& c, std::ostream* os) {
  *os << c.name;
}

class NoDriveReached : public ::testing::TestWithParam<unreached_case> {};

// Not root, or every drive busy: each drive ends in the failure rule and the
// run did nothing, in every kind of run.
TEST_P(NoDriveReached, EndsWithThree) {
  write_rules();  // the rules of -c and -k, read before the first drive
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(a == "@fw" ? fw : a);
  const json fx = sim_fixture(
      {with(sas_drive("/dev/sg0", kSas), {{"open_errno", "EACCES"}}),
       with(sata_drive("/dev/sg1", kSata),
            {{"faults", json::array({{{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}})}})});
  const ucp_run r = run_ucodepush(fx, args);
  EXPECT_EQ(after_banner(r.out),
            "Error: Could not open handle to /dev/sg0\n"
            "Sending INQUIRY command to /dev/sg1 Failed\n\n");
  EXPECT_EQ(r.err, "get_sg_fd: Permission denied\nsend_io: Input/output error\n");
  EXPECT_EQ(r.code, 3);
}

INSTANTIATE_TEST_SUITE_P(
    RunKinds, NoDriveReached,
    ::testing::Values(unreached_case{"Listing", {"-i"}}, unreached_case{"Enum", {"--enum"}},
                      unreached_case{"RulesFile", {"-c", "rules.cfs"}},
                      unreached_case{"ReportOnly", {"-k", "rules.cfs"}},
                      unreached_case{"ModelMode", {"-m", "KV4000NM0025", "-f", "@fw"}}),
    [](const ::testing::TestParamInfo<unreached_case>& p) { return std::string(p.param.name); });

TEST(RunOutcome, OneDriveReachedKeepsTheUsualCode) {
  const json fx = sim_fixture({with(sas_drive("/dev/sg0", kSas), {{"open_errno", "EACCES"}}),
                               sata_drive("/dev/sg1", kSata)});
  EXPECT_EQ(run_ucodepush(fx, {"-i"}).code, 65);
  // Passed over by the rules (no KV model) is reached all the same.
  const std::string rules = write_rules();
  const json other =
      sim_fixture({with(sas_drive("/dev/sg0", kSas), {{"open_errno", "EACCES"}}),
                   with(sata_drive("/dev/sg1", kSata), {{"identify", {{"model", "ST1"}}}})});
  EXPECT_EQ(run_ucodepush(other, {"-c", rules}).code, 0);
  // No sg device at all is no failure.
  const json none = sim_fixture({});
  EXPECT_EQ(run_ucodepush(none, {"-i"}).code, 64);
  EXPECT_EQ(run_ucodepush(none, {"-c", rules}).code, 0);
}

// ---- standard output that could not be written -----------------------------

struct lost_output_case {
  const char* name;
  json fixture;
  std::vector<std::string> args;
  bool reader_gone;  // a closed pipe; otherwise /dev/full
  int code;
  std::string reason;
};

void PrintTo(const lost_output_case& c, std::ostream* os) {
  *os << c.name;
}

class LostOutput : public ::testing::TestWithParam<lost_output_case> {};

TEST_P(LostOutput, SaidOnStandardErrorAndAFailure) {
  const lost_output_case& c = GetParam();
  run_options opts;
  opts.stdout_reader_gone = c.reader_gone;
  if (!c.reader_gone) opts.stdout_path = "/dev/full";
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "@fw" ? fw : a);
  const ucp_run r = run_ucodepush(c.fixture, args, opts);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.code, c.code) << r.err;
  const std::string message = "Error: standard output could not be written: " + c.reason + "\n";
  ASSERT_GE(r.err.size(), message.size());
  EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LostOutput,
    ::testing::Values(
        lost_output_case{"ListingToFullDisk",
                         sim_fixture({sata_drive("/dev/sg0", kSata)}),
                         {"-i"},
                         false,
                         1,
                         "No space left on device"},
        lost_output_case{"ListingToClosedPipe",
                         sim_fixture({sata_drive("/dev/sg0", kSata)}),
                         {"-i"},
                         true,
                         1,
                         "Broken pipe"},
        lost_output_case{
            "VersionToFullDisk", sim_fixture({}), {"-v"}, false, 1, "No space left on device"},
        lost_output_case{"DownloadToFullDisk",
                         sim_fixture({sas_drive("/dev/sg0", kSas)}),
                         {"-f", "@fw", "-d", "/dev/sg0"},
                         false,
                         1,
                         "No space left on device"},
        // A failed download, a drive that could not be used: their codes say more.
        lost_output_case{"FailedDownloadKeepsTwo",
                         sim_fixture({with(sas_drive("/dev/sg0", kSas),
                                           {{"accept", json::array({{{"size", 5}}})}})}),
                         {"-f", "@fw", "-d", "/dev/sg0"},
                         false,
                         2,
                         "No space left on device"},
        lost_output_case{
            "InvalidDeviceKeepsThree",
            sim_fixture({with(sas_drive("/dev/sg0", kSas), {{"open_errno", "EACCES"}})}),
            {"-f", "@fw", "-d", "/dev/sg0"},
            true,
            3,
            "Broken pipe"}),
    [](const ::testing::TestParamInfo<lost_output_case>& p) { return std::string(p.param.name); });

// The final newline is written by the last exit action: its failure counts
// as much as any other. The file may hold everything but that newline.
TEST(RunOutcome, LostFinalNewlineIsAFailure) {
  const scratch_dir dir;
  run_options whole;
  whole.stdout_path = dir.file("whole.out");
  const ucp_run first = run_ucodepush(sim_fixture({}), {"-v"}, whole);
  ASSERT_EQ(first.code, 0);
  ASSERT_FALSE(first.out.empty());
  ASSERT_EQ(first.out.back(), '\n');
  run_options short_of_one;
  short_of_one.stdout_path = dir.file("short.out");
  short_of_one.file_size_limit = first.out.size() - 1;
  const ucp_run r = run_ucodepush(sim_fixture({}), {"-v"}, short_of_one);
  EXPECT_EQ(r.out.size(), first.out.size() - 1);
  EXPECT_EQ(r.err, "Error: standard output could not be written: File too large\n");
  EXPECT_EQ(r.code, 1);
}

// `ucodepush -c rules.cfs | grep -q SUCCESSFUL`: the reader is gone before
// the first line. No write ends the program in the middle of a download;
// every drive gets its whole image, and the lost output fails the run.
TEST(RunOutcome, ClosedPipeNeverCutsADownloadShort) {
  const std::string cfs = write_rules();
  run_options opts;
  opts.stdout_reader_gone = true;
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg0", kSata), sata_drive("/dev/sg1", kSata)}),
                    {"-c", cfs}, opts);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.received("/dev/sg0"), kAtaImage);
  EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
  EXPECT_EQ(r.err, "Error: standard output could not be written: Broken pipe\n");
  EXPECT_EQ(r.code, 1);
}

// ---- merged logs ---------------------------------------------------------------

// With 2>&1 into a pipe or a file, each drive's lines stay where they were
// written: the second drive's error after the first drive's outcome.
TEST(RunOutcome, MergedLogKeepsItsOrder) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json fx = sim_fixture(
      {sas_drive("/dev/sg0", kSas), with(sas_drive("/dev/sg1", kSas), {{"open_errno", "EACCES"}})});
  const std::string expected = "Flashing microcode file " + fw +
                               " to /dev/sg0\n"
                               " .  .  .  :  !\n"
                               "Microcode Download to /dev/sg0 SUCCESSFUL\n"
                               "get_sg_fd: Permission denied\n"
                               "Error: Could not open handle to /dev/sg1\n\n";
  const scratch_dir dir;
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "file" : "pipe");
    run_options opts;
    opts.stderr_to_stdout = true;
    if (to_file) opts.stdout_path = dir.file("log");
    const ucp_run r = run_ucodepush(fx, {"-f", fw, "-d", "/dev/sg0", "-d", "/dev/sg1"}, opts);
    EXPECT_EQ(after_banner(r.out), expected);
    EXPECT_EQ(r.code, 3);
  }
}

// ---- the system error messages ---------------------------------------------

struct errno_case {
  const char* name;
  json drive;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const errno_case& c, std::ostream* os) {
  *os << c.name;
}

class ErrorMessages : public ::testing::TestWithParam<errno_case> {};

// With 2>FILE standard error is write-only, and glibc's perror leaves EINVAL
// in errno: a message written before a caller's perror must not change what
// that perror says.
TEST_P(ErrorMessages, NameTheRealError) {
  const errno_case& c = GetParam();
  write_temp_file("fw.bin", c.drive["kind"] == "ata" ? kAtaImage : kScsiImage);
  const scratch_dir dir;
  run_options opts;
  opts.stderr_path = dir.file("err");
  const ucp_run r = run_ucodepush(sim_fixture({c.drive}), c.args, opts);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.code, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Perror, ErrorMessages,
    ::testing::Values(
        errno_case{"WriteBufferTimeout",
                   with(sas_drive("/dev/sg0", kSas),
                        {{"faults", json::array({{{"opcode", "0x3b"}, {"host_status", "0x03"}}})}}),
                   {"-f", "fw.bin", "-d", "/dev/sg0"},
                   "send_io: Connection timed out\nsend_io: Connection timed out\n"},
        errno_case{
            "DownloadMicrocodeTimeout",
            with(sata_drive("/dev/sg0", kSata),
                 {{"faults", json::array({{{"ata_command", "0x92"}, {"host_status", "0x03"}}})}}),
            {"-f", "fw.bin", "-d", "/dev/sg0"},
            "send_io: Connection timed out\nsend_io: Connection timed out\n"}),
    [](const ::testing::TestParamInfo<errno_case>& p) { return std::string(p.param.name); });

// The firmware file that does not open, with standard output on a full
// disk: the line before the "fopen" message fails, and the message still
// names the missing file's error.
TEST(RunOutcome, FopenMessageAfterALostLine) {
  run_options opts;
  opts.stdout_path = "/dev/full";
  const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}),
                                  {"-f", "missing.bin", "-d", "/dev/sg0"}, opts);
  EXPECT_EQ(r.err,
            "fopen: No such file or directory\n"
            "Error: standard output could not be written: No space left on device\n");
  EXPECT_EQ(r.code, 2);
}

// ---- signals during a download ----------------------------------------------

struct signal_case {
  const char* name;
  int signo;
  bool rules_file;  // an ATA drive in rules-file mode: the outcome includes the read-back
};

void PrintTo(const signal_case& c, std::ostream* os) {
  *os << c.name;
}

class StopSignals : public ::testing::TestWithParam<signal_case> {};

// The signal comes with the first transfer of the first drive: it is said
// at once, the drive's download and its outcome are finished, then the run
// stops before the next drive with a message, and the program ends killed
// by the signal, so that its caller sees that (a shell: status 128 + N).
TEST_P(StopSignals, HeldUntilTheDrivesOutcomeThenPassedOn) {
  const signal_case& c = GetParam();
  run_options opts;
  opts.signal_on_log = c.signo;
  std::vector<std::string> args;
  json fx;
  std::string outcome;
  if (c.rules_file) {
    args = {"-c", write_rules()};
    fx = sim_fixture({slow(sata_drive("/dev/sg0", kSata), {{"ata_command", "0x92"}}, 300),
                      sata_drive("/dev/sg1", kSata)});
    opts.signal_log_text = "\"cdb\":\"a1 0a 26 03";
    outcome = " .  .  !\nMicrocode Download to /dev/sg0 SUCCESSFUL & verified\n\n";
  } else {
    const std::string fw = write_temp_file("fw.bin", kScsiImage);
    args = {"-f", fw, "-d", "/dev/sg0", "-d", "/dev/sg1"};
    fx = sim_fixture({slow(sas_drive("/dev/sg0", kSas), {{"opcode", "0x3b"}}, 150),
                      sas_drive("/dev/sg1", kSas)});
    opts.signal_log_text = "\"cdb\":\"3b 07";
    outcome = " .  .  .  :  !\nMicrocode Download to /dev/sg0 SUCCESSFUL\n\n";
  }
  const ucp_run r = run_ucodepush(fx, args, opts);
  EXPECT_EQ(r.signal, c.signo) << "the program did not end by the signal";
  ASSERT_GE(r.out.size(), outcome.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - outcome.size()), outcome);
  EXPECT_EQ(r.err, std::string(c.name) +
                       " received: the run stops after the download to /dev/sg0\n"
                       "Run stopped by " +
                       c.name + " during the download to /dev/sg0\n");
  EXPECT_EQ(r.code, 128 + c.signo);
  EXPECT_EQ(r.received("/dev/sg0"), c.rules_file ? kAtaImage : kScsiImage);
  EXPECT_FALSE(opened(r, "/dev/sg1")) << "the run went on to the next drive";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignals,
    ::testing::Values(signal_case{"SIGTERM", SIGTERM, false}, signal_case{"SIGINT", SIGINT, false},
                      signal_case{"SIGQUIT", SIGQUIT, false}, signal_case{"SIGHUP", SIGHUP, true}),
    [](const ::testing::TestParamInfo<signal_case>& p) { return std::string(p.param.name); });

// The slow SAS drive of the signal tests, the image it takes, and a second
// drive after it.
struct slow_download {
  std::string fw = write_temp_file("fw.bin", kScsiImage);
  json fixture = sim_fixture(
      {slow(sas_drive("/dev/sg0", kSas), {{"opcode", "0x3b"}}, 150), sas_drive("/dev/sg1", kSas)});
  // The options that send `sig` with the first transfer to /dev/sg0.
  static run_options signal_at_first_transfer(int sig) {
    run_options opts;
    opts.signal_on_log = sig;
    opts.signal_log_text = "\"cdb\":\"3b 07";
    return opts;
  }
};

// The word that the run will stop comes at once, while the download goes
// on: in a merged log it stands before the download's last mark.
TEST(RunOutcome, HeldSignalIsSaidAtOnce) {
  const slow_download d;
  run_options opts = slow_download::signal_at_first_transfer(SIGTERM);
  opts.stderr_to_stdout = true;
  const ucp_run r =
      run_ucodepush(d.fixture, {"-f", d.fw, "-d", "/dev/sg0", "-d", "/dev/sg1"}, opts);
  const std::size_t said =
      r.out.find("SIGTERM received: the run stops after the download to /dev/sg0\n");
  ASSERT_NE(said, std::string::npos) << r.out;
  EXPECT_LT(said, r.out.find(" !\n")) << r.out;
  EXPECT_EQ(r.signal, SIGTERM);
}

// A bash loop over the drives, stopped with Ctrl-C (SIGINT to the shell and
// the program it waits for): the program finishes its drive and ends killed
// by SIGINT, and bash then stops the loop instead of going on to the next
// drive, as it does for a program that exits with 130.
TEST(RunOutcome, ShellLoopStopsWhenTheProgramIsStopped) {
  const slow_download d;
  run_options opts = slow_download::signal_at_first_transfer(SIGINT);
  opts.signal_process_group = true;
  const ucp_run r = run_in_bash(
      d.fixture,
      "for d in /dev/sg0 /dev/sg1; do \"$0\" -f \"$1\" -d \"$d\"; done; echo loop went on", {d.fw},
      opts);
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_FALSE(opened(r, "/dev/sg1")) << "the loop went on to the next drive";
  EXPECT_EQ(r.out.find("loop went on"), std::string::npos) << r.out;
  EXPECT_EQ(r.signal, SIGINT) << r.err;
}

// A stop signal ignored when the program starts (nohup, a background job of
// a shell) stays ignored during a download: the run goes on.
TEST(RunOutcome, IgnoredSignalStaysIgnored) {
  const slow_download d;
  const ucp_run r =
      run_in_bash(d.fixture, "trap '' HUP; exec \"$0\" -f \"$1\" -d /dev/sg0 -d /dev/sg1", {d.fw},
                  slow_download::signal_at_first_transfer(SIGHUP));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.received("/dev/sg1"), kScsiImage) << "the run stopped";
}

// A file size limit (ulimit -f) that standard output's file crosses during
// a download makes its writes fail; it does not end the program (SIGXFSZ):
// the download goes on to its end, and the lost output makes the status 1.
TEST(RunOutcome, FileSizeLimitDoesNotCutADownload) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  // The log the run appends to stands 500 bytes below the 1 MiB limit, which
  // the simulator's own files stay under: the banner and the first line
  // fit, the marks of the 196 transfers of 512 bytes cross it.
  constexpr std::size_t LIMIT = 1024 * 1024;
  const std::string log = write_temp_file("limited.log", std::string(LIMIT - 500, '#'));
  const ucp_run r =
      run_in_bash(sim_fixture({sas_drive("/dev/sg0", kSas)}),
                  "ulimit -f 1024; exec \"$0\" -s 1 -f \"$1\" -d /dev/sg0 >>\"$2\"", {fw, log});
  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_EQ(r.err, "Error: standard output could not be written: File too large\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(read_file(log).find("Flashing microcode file"), std::string::npos);
}

struct activation_signal_case {
  const char* name;
  int signo;
  bool scsi;
  const char* revisions;  // "OLD -> NEW"
};

void PrintTo(const activation_signal_case& c, std::ostream* os) {
  *os << c.name;
}

class StopSignalsDuringActivation : public ::testing::TestWithParam<activation_signal_case> {};

// The signal comes while the drive is switching to its deferred microcode,
// the activation command in flight: it is said at once, the activation and
// the drive's outcome are seen through, then the run stops before the next
// drive and the program ends killed by the signal.
TEST_P(StopSignalsDuringActivation, HeldUntilTheDrivesOutcome) {
  const activation_signal_case& c = GetParam();
  const scratch_dir state;
  run_options machine;
  machine.state_dir = state.path.string();
  const json drive = c.scsi ? sas_drive("/dev/sg0", kSas) : sata_drive("/dev/sg0", kSata);
  const std::string fw = write_temp_file("fw.bin", c.scsi ? kScsiImage : kAtaImage);
  const ucp_run deferred =
      run_ucodepush(sim_fixture({drive}), {"--defer", "-f", fw, "-d", "/dev/sg0"}, machine);
  ASSERT_EQ(deferred.code, 0) << deferred.out;

  // The activation takes 400 ms; the signal goes as it begins.
  const json activation = c.scsi ? json{{"opcode", "0x3b"}} : json{{"ata_command", "0x92"}};
  const json fx = sim_fixture({slow(drive, activation, 400), sas_drive("/dev/sg1")});
  run_options opts = machine;
  opts.signal_on_log = c.signo;
  opts.signal_log_text = "\"event\":\"delay\"";
  const ucp_run r = run_ucodepush(fx, {"--activate", "-d", "/dev/sg0", "-d", "/dev/sg1"}, opts);
  EXPECT_EQ(r.signal, c.signo) << "the program did not end by the signal";
  EXPECT_EQ(after_banner(r.out), std::string("Activating deferred microcode on /dev/sg0\n"
                                             "Microcode activated on /dev/sg0: ") +
                                     c.revisions + "\n\n");
  EXPECT_EQ(r.err, std::string(c.name) +
                       " received: the run stops after the activation of /dev/sg0\n"
                       "Run stopped by " +
                       c.name + " during the activation of /dev/sg0\n");
  EXPECT_EQ(r.code, 128 + c.signo);
  EXPECT_FALSE(opened(r, "/dev/sg1")) << "the run went on to the next drive";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalsDuringActivation,
    ::testing::Values(activation_signal_case{"SIGTERM", SIGTERM, true, "N004 -> N005"},
                      activation_signal_case{"SIGINT", SIGINT, false, "CC43 -> CC44"}),
    [](const ::testing::TestParamInfo<activation_signal_case>& p) {
      return std::string(p.param.name);
    });

// Outside a download the signals keep their default action.
TEST(RunOutcome, SignalOutsideADownloadActsAtOnce) {
  const json d = slow(sas_drive("/dev/sg0", kSas), {{"opcode", "0x12"}}, 300);
  run_options opts;
  opts.signal_on_log = SIGTERM;
  opts.signal_log_text = "\"event\":\"open\"";
  const ucp_run r = run_ucodepush(sim_fixture({d, sas_drive("/dev/sg1", kSas)}), {"-i"}, opts);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(opened(r, "/dev/sg1"));
}

// ---- one run per drive ----------------------------------------------------------

// True when the file has a flock write lock (/proc/locks names its inode).
bool flock_held(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find("WRITE") != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

struct two_runs_case {
  const char* name;
  std::string first;   // the node the downloading run names
  std::string second;  // the node the second run names
  std::string held;    // the file whose flock is the drive's lock: "lock/..." or "nodes/..."
  json address;        // the drive's SCSI address, as sysfs gives it
};

void PrintTo(const two_runs_case& c, std::ostream* os) {
  *os << c.name;
}

class TwoRuns : public ::testing::TestWithParam<two_runs_case> {};

// Two runs against one drive of one machine, through any of its nodes:
// while the first downloads, the second finds the drive busy, sends it
// nothing and, reaching no drive, ends with 3. Afterwards the drive is free
// again.
TEST_P(TwoRuns, SecondRunFindsTheDriveBusy) {
  const two_runs_case& c = GetParam();
  const scratch_dir machine_dir;
  const std::string nodes = machine_dir.file("nodes");
  const std::string locks = machine_dir.file("lock");
  std::filesystem::create_directories(nodes);
  const scratch_dir state;
  run_options machine;
  machine.extra_env = {"UCSIM_NODE_DIR=" + nodes, "UCSIM_LOCK_DIR=" + locks};
  machine.state_dir = state.path.string();
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  json drive = slow(sas_drive("/dev/sg0", kSas), {{"opcode", "0x3b"}}, 400);
  drive["scsi_address"] = c.address;
  drive["nodes"] = json::array({{{"path", "/dev/sda"}, {"class", "sd"}},
                                {{"path", "/dev/bsg/2:0:0:0"}, {"class", "bsg"}},
                                {{"path", machine_dir.file("sg0-copy")}, {"class", "sg"}}});
  const json fx = sim_fixture({drive});
  auto node = [&](const std::string& n) { return n == "@copy" ? machine_dir.file("sg0-copy") : n; };
  const std::string held = machine_dir.file(c.held);

  ucp_run first;
  std::thread running([&] { first = run_ucodepush(fx, {"-f", fw, "-d", node(c.first)}, machine); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flock_held(held) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool was_held = flock_held(held);
  const ucp_run second =
      was_held ? run_ucodepush(fx, {"-i", "-d", node(c.second)}, machine) : ucp_run{};
  running.join();
  ASSERT_TRUE(was_held) << "the first run never held " << c.held;

  EXPECT_EQ(after_banner(second.out), "Error: Could not open handle to " + node(c.second) + "\n\n");
  EXPECT_EQ(second.err,
            "get_sg_fd: " + node(c.second) + " is busy with another run of this program\n");
  EXPECT_EQ(second.code, 3);
  EXPECT_TRUE(second.commands("/dev/sg0").empty());
  EXPECT_EQ(after_banner(first.out), "Flashing microcode file " + fw + " to " + node(c.first) +
                                         "\n .  .  .  :  !\n"
                                         "Microcode Download to " +
                                         node(c.first) + " SUCCESSFUL\n\n");
  EXPECT_EQ(first.code, 0);

  const ucp_run after = run_ucodepush(fx, {"-i", "-d", node(c.second)}, machine);
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.code, 65);
}

const std::string kDriveLock = "lock/ucodepush-2:0:0:0.lock";

INSTANTIATE_TEST_SUITE_P(
    Nodes, TwoRuns,
    ::testing::Values(
        two_runs_case{"SameNode", "/dev/sg0", "/dev/sg0", kDriveLock, "2:0:0:0"},
        two_runs_case{"SgThenDisk", "/dev/sg0", "/dev/sda", kDriveLock, "2:0:0:0"},
        two_runs_case{"DiskThenSg", "/dev/sda", "/dev/sg0", kDriveLock, "2:0:0:0"},
        two_runs_case{"SgThenCopy", "/dev/sg0", "@copy", kDriveLock, "2:0:0:0"},
        two_runs_case{"BsgThenSg", "/dev/bsg/2:0:0:0", "/dev/sg0", kDriveLock, "2:0:0:0"},
        // Without an address in sysfs, the node is the lock.
        two_runs_case{"NoAddressSameNode", "/dev/sg0", "/dev/sg0", "nodes/sg0.node", nullptr}),
    [](const ::testing::TestParamInfo<two_runs_case>& p) { return std::string(p.param.name); });

}  // namespace
