// The report (--report FILE) through the program under the simulator: the
// records of a run with mixed outcomes, a run stopped by a signal, and a
// report that cannot be written. The schema check validates the reports
// these tests keep (report_check.py).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <span>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "fleet_support.h"

namespace {

using namespace fleet;

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string hex = hex_bytes(std::span<const std::uint8_t>(md, n));
  std::erase(hex, ' ');
  return hex;
}

// Rules-file mode over drives of every kind of outcome; the last one decides
// the status, the run record says the worst.
TEST(Report, MixedOutcomes) {
  std::vector<std::uint8_t> cfs;
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin;CC44\n", 5, cfs), 0);
  write_temp_file("rules.cfs", cfs);
  write_temp_file("fw.bin", kAtaImage);
  const json fx = sim_fixture({
      sata_drive("/dev/sg0", kSata),
      with(sata_drive("/dev/sg1", kSata), {{"identify", {{"firmware", "CC44"}}}}),
      with(sata_drive("/dev/sg2", kSata), {{"identify", {{"model", "ST1000-OTHER"}}}}),
      with(sata_drive("/dev/sg3", kSata), {{"open_errno", "EACCES"}}),
      with(sata_drive("/dev/sg4", kSata), {{"abort_download", true}}),
      sata_drive("/dev/sg5", kSata),
  });
  const ucp_run r = run_ucodepush(fx, {"-c", "rules.cfs", "--report", "report.jsonl"});
  EXPECT_EQ(r.code, 0);
  const std::vector<json> lines = read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(outcomes(lines), (std::vector<std::string>{"updated", "up-to-date", "skipped", "failed",
                                                       "failed", "updated"}));

  const json& updated = lines[0];
  EXPECT_EQ(updated["device"], "/dev/sg0");
  EXPECT_EQ(updated["kind"], "ata");
  EXPECT_EQ(updated["model"], "KV-ST2000DM001");
  EXPECT_EQ(updated["revision"], "CC43");
  EXPECT_EQ(updated["method"], "ata-download");
  EXPECT_EQ(updated["mode"], 3);
  EXPECT_EQ(updated["segment_bytes"], 32768);
  EXPECT_EQ(updated["transfers"], 2);
  EXPECT_EQ(updated["bytes_sent"], 65536);
  EXPECT_EQ(updated["planned_transfers"], 2);
  EXPECT_EQ(updated["image"], "fw.bin");
  EXPECT_EQ(updated["image_sha256"], sha256_hex(kAtaImage));
  EXPECT_EQ(updated["revision_after"], "CC44");
  EXPECT_EQ(updated["exit_code"], 0);
  EXPECT_EQ(updated["message"], nullptr);

  EXPECT_EQ(lines[1]["exit_code"], 5);
  const json& unopened = lines[3];
  EXPECT_EQ(unopened["kind"], nullptr);
  EXPECT_EQ(unopened["exit_code"], 3);
  EXPECT_EQ(unopened["message"], "Error: Could not open handle to /dev/sg3");
  const json& refused = lines[4];
  EXPECT_EQ(refused["exit_code"], 2);
  EXPECT_EQ(refused["transfers"], 0);
  EXPECT_EQ(refused["bytes_sent"], 0);
  EXPECT_EQ(refused["planned_transfers"], 2);
  EXPECT_EQ(refused["message"], "FW Download FAILED");

  const json& run = lines[6];
  EXPECT_EQ(run["record"], "run");
  EXPECT_EQ(run["drives"], 6);
  EXPECT_EQ(run["counts"],
            json({{"failed", 2}, {"skipped", 1}, {"up-to-date", 1}, {"updated", 2}}));
  EXPECT_EQ(run["worst"], "failed");
  EXPECT_EQ(run["exit_code"], r.code);
  keep_report(temp_dir() + "/report.jsonl", "mixed_outcomes", r.code);

  // A listing run: its own status (64 + the maker's drives), every drive
  // that opened listed.
  const ucp_run listing = run_ucodepush(fx, {"-i", "--report", "listing.jsonl"});
  const std::vector<json> listed = read_report(temp_dir() + "/listing.jsonl");
  EXPECT_EQ(outcomes(listed),
            (std::vector<std::string>{"listed", "listed", "listed", "failed", "listed", "listed"}));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back()["exit_code"], listing.code);
  EXPECT_EQ(listing.code, 68);
  keep_report(temp_dir() + "/listing.jsonl", "listing", listing.code);

  // -k: the image each drive would get is named; none is read.
  const ucp_run pending = run_ucodepush(fx, {"-k", "rules.cfs", "--report", "pending.jsonl"});
  const std::vector<json> needs = read_report(temp_dir() + "/pending.jsonl");
  ASSERT_EQ(needs.size(), 7u);
  EXPECT_EQ(needs[0]["outcome"], "needs-update");
  EXPECT_EQ(needs[0]["image"], "fw.bin");
  EXPECT_EQ(needs[0]["image_sha256"], nullptr);
  EXPECT_EQ(needs[1]["image"], nullptr);  // up to date
  keep_report(temp_dir() + "/pending.jsonl", "pending", pending.code);
}

// A stop signal during the first drive's download: that drive's record, and
// the run record with 128 + the signal, all written before the program ends
// killed by the signal; the next drive is not reached.
TEST(Report, KeptWhenTheRunIsStoppedBySignal) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json slow_drive = slow(sas_drive("/dev/sg0", kSas), {{"opcode", "0x3b"}}, 150);
  run_options opts;
  opts.signal_on_log = SIGTERM;
  opts.signal_log_text = "\"cdb\":\"3b 07";
  const ucp_run r = run_ucodepush(
      sim_fixture({slow_drive, sas_drive("/dev/sg1", kSas)}),
      {"-f", fw, "-d", "/dev/sg0", "-d", "/dev/sg1", "--report", "report.jsonl"}, opts);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.code, 128 + SIGTERM);
  const std::vector<json> lines = read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["device"], "/dev/sg0");
  EXPECT_EQ(lines[0]["outcome"], "updated");
  EXPECT_EQ(lines[0]["bytes_sent"], kScsiImage.size());
  EXPECT_EQ(lines[1]["exit_code"], 128 + SIGTERM);
  keep_report(temp_dir() + "/report.jsonl", "stopped_by_signal", r.code);
}

// A transfer the drive answered GOOD without taking all of it: the record
// counts the transfers and bytes that did arrive, and the download failed.
TEST(Report, BytesSentCountOnlyWhatArrived) {
  write_temp_file("fw.bin", kScsiImage);
  const json fx = sim_fixture({with(
      sas_drive("/dev/sg0", kSas),
      {{"faults", {{{"opcode", "0x3b"}, {"occurrence", 2}, {"status", 0}, {"resid", 1000}}}}})});
  const ucp_run r =
      run_ucodepush(fx, {"-f", "fw.bin", "-d", "/dev/sg0", "--report", "report.jsonl"});
  EXPECT_EQ(r.code, 2);
  const std::vector<json> lines = read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "failed");
  EXPECT_EQ(lines[0]["transfers"], 1);
  EXPECT_EQ(lines[0]["bytes_sent"], 32768);
  EXPECT_EQ(lines[0]["planned_transfers"], 3);
  keep_report(temp_dir() + "/report.jsonl", "short_transfer", r.code);
}

// A report that cannot be written: said once, the drives handled all the
// same, and the run fails as with lost standard output.
TEST(Report, WriteFailureIsAFailure) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json fx = sim_fixture({sas_drive("/dev/sg0", kSas), sas_drive("/dev/sg1", kSas)});
  const ucp_run r =
      run_ucodepush(fx, {"-f", fw, "-d", "/dev/sg0", "-d", "/dev/sg1", "--report", "/dev/full"});
  EXPECT_EQ(r.err, "Error: the report could not be written: No space left on device\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_EQ(r.received("/dev/sg1"), kScsiImage);
}

// The report is never written into a device (a disk would take the records
// as its data, an sg node as commands) nor into the run's own inputs: each
// is refused before any drive is touched, and left as it was. The sinks
// that discard or refuse writes stay usable.
TEST(Report, NeverWrittenIntoADeviceOrAnInput) {
  std::vector<std::uint8_t> cfs;
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;fw.bin;CC44\n", 5, cfs), 0);
  const std::string rules = write_temp_file("rules.cfs", cfs);
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const json fx = sim_fixture({sata_drive("/dev/sg0", kSata)});
  struct refused {
    std::vector<std::string> args;
    std::string why;
  };
  std::vector<refused> cases = {
      {{"-i", "--report", "/dev/random"}, "/dev/random is a device"},
      {{"-c", "rules.cfs", "--report", "rules.cfs"}, "rules.cfs is the rules file of this run"},
      {{"-k", "rules.cfs", "--report", rules}, rules + " is the rules file of this run"},
      {{"-f", "fw.bin", "-d", "/dev/sg0", "--report", "fw.bin"},
       "fw.bin is the firmware file of this run"},
  };
  // A block device node, where the test may make one. Its major, 60, is one
  // the kernel's device list keeps for local use and never hands out, so
  // that a program that did open it would reach no disk.
  const std::string disk = temp_dir() + "/block-node";
  if (mknod(disk.c_str(), S_IFBLK | 0600, makedev(60, 0)) == 0) {
    cases.push_back({{"-i", "--report", disk}, disk + " is a device"});
  }
  for (const refused& c : cases) {
    SCOPED_TRACE(c.why);
    const ucp_run r = run_ucodepush(fx, c.args);
    EXPECT_EQ(r.err, "Error: --report " + c.why + "; nothing was written to it\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.log.empty()) << "a command reached a drive";
    EXPECT_EQ(read_file_bytes(rules), cfs);
    EXPECT_EQ(read_file_bytes(fw), kAtaImage);
  }

  const ucp_run discarded = run_ucodepush(fx, {"-i", "--report", "/dev/null"});
  EXPECT_EQ(discarded.err, "");
  EXPECT_EQ(discarded.code, 65);
}

}  // namespace
