// What the drive and the host path report, read before anything is sent:
// each refusal names the limit and who reported it and sends no download
// command; a default segment that does not fit gives way to one that does;
// the recommended timeout, the activation event, the override, the dry run's
// line and the report's capabilities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_text.h"
#include "fleet_support.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

const std::vector<std::uint8_t> kScsiImage = test_image(100000, 31);
const std::vector<std::uint8_t> kAtaImage = test_image(65536, 32);

json scsi_drive(const std::string& path) {
  json d = sim_scsi_drive(path);
  d["inquiry"] = {{"vendor", "SEAGATE"}, {"product", "KV4000NM"}, {"revision", "N004"}};
  d["accept"] = json::array({{{"size", kScsiImage.size()},
                              {"crc32", crc32_hex(kScsiImage)},
                              {"new_inquiry_revision", "N005"}}});
  return d;
}

json ata_drive(const std::string& path) {
  json d = sim_ata_drive(path);
  d["identify"] = {{"model", "KV-ST2000DM001"}, {"serial", "W1E2ABCD"}, {"firmware", "CC43"}};
  d["accept"] = json::array(
      {{{"size", kAtaImage.size()}, {"crc32", crc32_hex(kAtaImage)}, {"new_firmware", "CC44"}}});
  return d;
}

bool is_download(const sim_command& c) {
  if (c.cdb.empty()) return false;
  if (c.cdb[0] == 0x3B) return true;  // WRITE BUFFER
  return (c.cdb[0] == 0xA1 && c.cdb.size() == 12 && c.cdb[9] == 0x92) ||
         (c.cdb[0] == 0x85 && c.cdb.size() == 16 && c.cdb[14] == 0x92);  // DOWNLOAD MICROCODE
}

std::vector<sim_command> downloads(const ucp_run& r, const std::string& dev) {
  std::vector<sim_command> out;
  for (const sim_command& c : r.commands(dev)) {
    if (is_download(c)) out.push_back(c);
  }
  return out;
}

const std::string kFailed = "FW Download FAILED\n";

// ---- refusals: one line naming the drive, the limit and who reported it --------

struct refusal_case {
  const char* name;
  json drive;
  std::vector<std::string> args;  // before -f and -d
  std::string refusal;            // the line, without "Error: /dev/sg0: " and "; nothing is sent"
};

void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class Refusal : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, NamesTheLimitAndSendsNoDownloadCommand) {
  const refusal_case& c = GetParam();
  const bool scsi = c.drive.value("kind", "scsi") == "scsi";
  const std::string fw = write_temp_file("fw.bin", scsi ? kScsiImage : kAtaImage);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", fw, "-d", "/dev/sg0", "--report", "report.jsonl"});
  const ucp_run r = run_ucodepush(sim_fixture({c.drive}), args);
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     "Error: /dev/sg0: " + c.refusal + "; nothing is sent\n" +
                                     kFailed + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(downloads(r, "/dev/sg0").empty());
  EXPECT_TRUE(r.received("/dev/sg0").empty());
  const std::vector<json> lines = fleet::read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "failed");
  EXPECT_EQ(lines[0]["transfers"], 0);
  fleet::keep_report(temp_dir() + "/report.jsonl", std::string("limit_") + c.name, r.code);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Refusal,
    testing::Values(
        refusal_case{"AtaWithoutDownloadMicrocode",
                     with(ata_drive("/dev/sg0"), {{"identify", {{"download_microcode", false}}}}),
                     {},
                     "the drive has no DOWNLOAD MICROCODE (reported by the drive: IDENTIFY DEVICE "
                     "data)"},
        refusal_case{"AtaWithoutOffsetsMethod",
                     with(ata_drive("/dev/sg0"), {{"identify", {{"offsets", false}}}}),
                     {},
                     "DOWNLOAD MICROCODE subcommand 03h needs the offsets method, which the drive "
                     "lacks (reported by the drive: IDENTIFY DEVICE data)"},
        refusal_case{"AtaDeferredWithoutDeferredDownload",
                     with(ata_drive("/dev/sg0"), {{"identify_log", {{"offsets_deferred", false}}}}),
                     {"-e", "64"},
                     "DOWNLOAD MICROCODE subcommand 0Eh needs deferred download, which the drive "
                     "lacks (reported by the drive: IDENTIFY DEVICE data log)"},
        refusal_case{"AtaGivenSegmentBelowTheLeast",
                     with(ata_drive("/dev/sg0"),
                          {{"identify", {{"dm_min_blocks", 128}, {"dm_max_blocks", 256}}}}),
                     {"-s", "64"},
                     "a segment of 64 blocks is outside the 128 to 256 blocks the drive takes per "
                     "transfer (reported by the drive: IDENTIFY DEVICE data)"},
        refusal_case{"HostGivenSegmentTooLarge",
                     with(scsi_drive("/dev/sg0"), {{"blksectget", 16384}, {"max_transfer", 16384}}),
                     {"-s", "64"},
                     "a transfer of 32768 bytes is larger than the 16384 bytes the host path "
                     "carries per command (reported by the host path)"},
        refusal_case{"HostWholeImageTooLarge",
                     with(ata_drive("/dev/sg0"), {{"blksectget", 32768}}),
                     {"-u"},
                     "a transfer of 65536 bytes is larger than the 32768 bytes the host path "
                     "carries per command (reported by the host path)"},
        refusal_case{"ScsiWithoutWriteBuffer",
                     with(scsi_drive("/dev/sg0"), {{"rsoc", {{"write_buffer", "not-supported"}}}}),
                     {},
                     "the drive does not support WRITE BUFFER (reported by the drive: REPORT "
                     "SUPPORTED OPERATION CODES)"},
        refusal_case{"ScsiImageOverTheBuffer",
                     with(scsi_drive("/dev/sg0"), {{"read_buffer", {{"capacity", 65536}}}}),
                     {},
                     "the image of 100000 bytes is larger than the drive's buffer of 65536 bytes "
                     "(reported by the drive: READ BUFFER descriptor)"},
        refusal_case{"ScsiGivenSegmentOffTheBoundary",
                     with(scsi_drive("/dev/sg0"),
                          {{"read_buffer", {{"offset_boundary", 16}, {"capacity", 1048576}}}}),
                     {"-s", "64"},
                     "segment offsets in steps of 32768 bytes are not on the drive's offset "
                     "boundary of 65536 bytes (reported by the drive: READ BUFFER descriptor)"}),
    [](const testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// ---- fitted segments -------------------------------------------------------------

TEST(Fitted, HostPathTakesSmallerSegmentsWhenNoneWasGiven) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json d = with(scsi_drive("/dev/sg0"), {{"blksectget", 16384}, {"max_transfer", 16384}});
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out),
            "Flashing microcode file " + fw + " to /dev/sg0\n" +
                "/dev/sg0: segments of 32 blocks, not the default 64: a transfer of 32768 bytes is "
                "larger than the 16384 bytes the host path carries per command (reported by the "
                "host path)\n"
                " .  .  .  .  .  .  :  !\n"
                "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  EXPECT_EQ(r.code, 0);
  const std::vector<sim_command> sent = downloads(r, "/dev/sg0");
  ASSERT_EQ(sent.size(), 7u);
  for (const sim_command& c : sent) EXPECT_LE(c.len, 16384u) << c.cdb_hex;
  EXPECT_EQ(sent[1].cdb_hex, "3b 07 00 00 40 00 00 40 00 00");
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  // The host path was asked on the node, before the first WRITE BUFFER.
  bool asked = false;
  for (const sim_command& c : r.log) {
    if (c.event == "ioctl" && c.raw.value("request", "") == "BLKSECTGET") asked = true;
    if (c.event == "sg_io" && is_download(c)) {
      EXPECT_TRUE(asked) << "BLKSECTGET after " << c.cdb_hex;
      break;
    }
  }
  EXPECT_TRUE(asked);
}

TEST(Fitted, AtaSegmentRangeAndBoundary) {
  struct row {
    const char* name;
    json drive;
    std::string line;
    std::vector<std::string> cdbs;
  };
  const row rows[] = {
      {"least_and_most",
       with(ata_drive("/dev/sg0"), {{"identify", {{"dm_min_blocks", 16}, {"dm_max_blocks", 32}}}}),
       "/dev/sg0: segments of 32 blocks, not the default 64: a segment of 64 blocks is outside "
       "the 16 to 32 blocks the drive takes per transfer (reported by the drive: IDENTIFY DEVICE "
       "data)\n",
       {"a1 0a 26 03 20 00 00 00 40 92 00 00", "a1 0a 26 03 20 00 20 00 40 92 00 00",
        "a1 0a 26 03 20 00 40 00 40 92 00 00", "a1 0a 26 03 20 00 60 00 40 92 00 00"}},
      {"least_above_the_default",
       with(ata_drive("/dev/sg0"),
            {{"identify", {{"dm_min_blocks", 128}, {"dm_max_blocks", 512}}}}),
       "/dev/sg0: segments of 512 blocks, not the default 64: a segment of 64 blocks is outside "
       "the 128 to 512 blocks the drive takes per transfer (reported by the drive: IDENTIFY "
       "DEVICE data)\n",
       {"a1 0a 26 03 80 00 00 00 40 92 00 00"}},
  };
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const ucp_run r = run_ucodepush(sim_fixture({c.drive}), {"-f", fw, "-d", "/dev/sg0"});
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    std::vector<std::string> sent;
    for (const sim_command& s : downloads(r, "/dev/sg0")) sent.push_back(s.cdb_hex);
    EXPECT_EQ(sent, c.cdbs);
    EXPECT_EQ(r.received("/dev/sg0"), kAtaImage);
    EXPECT_EQ(r.code, 0);
  }
}

TEST(Fitted, OffsetBoundaryOfTheScsiBuffer) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json d = with(scsi_drive("/dev/sg0"),
                      {{"read_buffer", {{"offset_boundary", 16}, {"capacity", 1048576}}}});
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0"});
  // 255 blocks carry the image in one transfer at offset 0.
  EXPECT_NE(r.out.find("/dev/sg0: segments of 255 blocks, not the default 64: segment offsets in "
                       "steps of 32768 bytes are not on the drive's offset boundary of 65536 "
                       "bytes (reported by the drive: READ BUFFER descriptor)\n"),
            std::string::npos)
      << r.out;
  const std::vector<sim_command> sent = downloads(r, "/dev/sg0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cdb_hex, "3b 07 00 00 00 00 01 86 a0 00");
  EXPECT_EQ(r.code, 0);
}

// ---- the override ----------------------------------------------------------------

TEST(Override, SendsPastWhatTheDriveSaysButNotPastTheHostPath) {
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const json lacking = with(ata_drive("/dev/sg0"), {{"identify", {{"download_microcode", false}}}});
  const ucp_run r =
      run_ucodepush(sim_fixture({lacking}), {"--ignore-drive-limits", "-f", fw, "-d", "/dev/sg0"});
  EXPECT_NE(r.out.find("WARNING: /dev/sg0: the drive has no DOWNLOAD MICROCODE (reported by the "
                       "drive: IDENTIFY DEVICE data); sent all the same (--ignore-drive-limits)\n"),
            std::string::npos)
      << r.out;
  // The drive aborts what it said it lacks.
  EXPECT_EQ(downloads(r, "/dev/sg0").size(), 1u);
  EXPECT_NE(r.out.find(kFailed), std::string::npos);
  EXPECT_EQ(r.code, 2);

  const std::string scsi_fw = write_temp_file("fw.bin", kScsiImage);
  const json narrow = with(scsi_drive("/dev/sg0"), {{"blksectget", 16384}});
  const ucp_run h = run_ucodepush(sim_fixture({narrow}), {"--ignore-drive-limits", "-s", "64", "-f",
                                                          scsi_fw, "-d", "/dev/sg0"});
  EXPECT_NE(h.out.find("Error: /dev/sg0: a transfer of 32768 bytes is larger than the 16384 bytes "
                       "the host path carries per command (reported by the host path); "
                       "nothing is sent\n"),
            std::string::npos)
      << h.out;
  EXPECT_TRUE(downloads(h, "/dev/sg0").empty());
  EXPECT_EQ(h.code, 2);
}

TEST(Override, TakenOnlyByItsWholeName) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const ucp_run r = run_ucodepush(sim_fixture({scsi_drive("/dev/sg0")}),
                                  {"--ignore-drive", "-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unrecognized option '--ignore-drive'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, kUsage + "\n");
  EXPECT_TRUE(r.commands("/dev/sg0").empty());
}

// ---- the timeout and the activation event ------------------------------------------

TEST(DriveSays, RecommendedTimeoutAndActivationAfterReset) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json d = with(scsi_drive("/dev/sg0"), {{"rsoc", {{"recommended_timeout", 600}}},
                                               {"activate_microcode", 2},
                                               {"blksectget", 524288}});
  const ucp_run r =
      run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0", "--report", "report.jsonl"});
  EXPECT_EQ(after_banner(r.out),
            "Flashing microcode file " + fw + " to /dev/sg0\n" +
                " .  .  .  :  !\n"
                "Microcode Download to /dev/sg0 SUCCESSFUL\n"
                "/dev/sg0: the new microcode runs after the next power cycle or hard reset "
                "(reported by the drive: Extended INQUIRY Data VPD page)\n\n");
  EXPECT_EQ(r.code, 0);
  const std::vector<sim_command> sent = downloads(r, "/dev/sg0");
  ASSERT_EQ(sent.size(), 4u);
  for (const sim_command& c : sent) EXPECT_EQ(c.timeout, 600000u) << c.cdb_hex;
  // The probes, in their order, before the first transfer.
  std::vector<std::string> before;
  for (const sim_command& c : r.commands("/dev/sg0")) {
    if (is_download(c)) break;
    before.push_back(c.cdb_hex);
  }
  ASSERT_EQ(before.size(), 7u);
  EXPECT_EQ(before[4], "a3 0c 81 3b 00 00 00 00 00 40 00 00");
  EXPECT_EQ(before[5], "12 01 86 00 60 00");
  EXPECT_EQ(before[6], "3c 03 00 00 00 00 00 00 04 00");
  const std::vector<json> lines = fleet::read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  const json& caps = lines[0]["capabilities"];
  EXPECT_EQ(caps["write_buffer"], (json{{"value", true}, {"source", "rsoc"}}));
  EXPECT_EQ(caps["write_buffer_timeout_s"], (json{{"value", 600}, {"source", "rsoc"}}));
  EXPECT_EQ(caps["activation"], (json{{"value", "after-reset"}, {"source", "vpd-86h"}}));
  EXPECT_EQ(caps["host_max_transfer_bytes"], (json{{"value", 524288}, {"source", "host"}}));
  EXPECT_EQ(caps["buffer_capacity_bytes"], (json{{"value", nullptr}, {"source", "not-reported"}}));
  EXPECT_EQ(lines[0]["reset_needed"], true);
  fleet::keep_report(temp_dir() + "/report.jsonl", "limits_drive_says", r.code);
}

// ---- the dry run and the listing -------------------------------------------------

TEST(DryRunLimits, EveryLimitWithItsSource) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const json d = with(scsi_drive("/dev/sg0"),
                      {{"rsoc", {{"recommended_timeout", 300}}},
                       {"activate_microcode", 1},
                       {"read_buffer", {{"offset_boundary", 9}, {"capacity", 1048576}}},
                       {"blksectget", 16384}});
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"--dry-run", "-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out),
            "Dry run: limits of /dev/sg0: host path 16384 bytes per command (host), WRITE BUFFER "
            "yes (rsoc), recommended timeout 300 s (rsoc), new microcode runs before the download "
            "completes (vpd-86h), offset boundary 512 bytes (read-buffer), buffer 1048576 bytes "
            "(read-buffer); timeout 300 s per command\n"
            "/dev/sg0: segments of 32 blocks, not the default 64: a transfer of 32768 bytes is "
            "larger than the 16384 bytes the host path carries per command (reported by the host "
            "path)\n"
            "Dry run: would send " +
                fw +
                " to /dev/sg0 by WRITE BUFFER mode 07h in 7 transfers of 16384 bytes (100000 " +
                "bytes)\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(downloads(r, "/dev/sg0").empty());
  EXPECT_TRUE(fleet::only_identification(r, "/dev/sg0"));
}

TEST(ListingLimits, NoProbeAndWhatIdentifyGave) {
  const json a =
      with(ata_drive("/dev/sg0"),
           {{"identify", {{"dm_min_blocks", 8}, {"dm_max_blocks", 1024}}}, {"blksectget", 16384}});
  const json s = with(scsi_drive("/dev/sg1"), {{"rsoc", json::object()}, {"blksectget", 16384}});
  const ucp_run r = run_ucodepush(sim_fixture({a, s}), {"-i", "--report", "report.jsonl"});
  EXPECT_EQ(r.code, 66);
  for (const std::string dev : {"/dev/sg0", "/dev/sg1"}) {
    EXPECT_TRUE(fleet::only_identification(r, dev));
    for (const sim_command& c : r.commands(dev)) EXPECT_NE(c.cdb[0], 0xA3) << c.cdb_hex;
  }
  for (const sim_command& c : r.log) EXPECT_NE(c.event, "ioctl") << c.raw.dump();
  const std::vector<json> lines = fleet::read_report(temp_dir() + "/report.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  const json& ata = lines[0]["capabilities"];
  EXPECT_EQ(ata["download_microcode"], (json{{"value", true}, {"source", "identify"}}));
  EXPECT_EQ(ata["offsets_method"], (json{{"value", true}, {"source", "identify"}}));
  EXPECT_EQ(ata["segment_min_blocks"], (json{{"value", 8}, {"source", "identify"}}));
  EXPECT_EQ(ata["segment_max_blocks"], (json{{"value", 1024}, {"source", "identify"}}));
  EXPECT_EQ(ata["host_max_transfer_bytes"], (json{{"value", nullptr}, {"source", "not-reported"}}));
  for (const auto& [key, fact] : lines[1]["capabilities"].items()) {
    EXPECT_EQ(fact, (json{{"value", nullptr}, {"source", "not-reported"}})) << key;
  }
  fleet::keep_report(temp_dir() + "/report.jsonl", "limits_listing", r.code);
}

}  // namespace

namespace {

// A CD or DVD drive (and a device whose type is not known) gets none of the
// SCSI questions: to an MMC drive A3h is SEND KEY.
TEST(ProbesToDisksOnly, NoQuestionToACdDrive) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  json cd = with(sim_scsi_drive("/dev/sg0"), {{"device_type", 5}, {"rsoc", json::object()}});
  json atapi = sim_ata_drive("/dev/sg1");
  atapi["kind"] = "atapi";
  const ucp_run r =
      run_ucodepush(sim_fixture({cd, atapi}), {"-f", fw, "-d", "/dev/sg0", "-d", "/dev/sg1"});
  for (const std::string dev : {"/dev/sg0", "/dev/sg1"}) {
    SCOPED_TRACE(dev);
    bool wrote = false;
    for (const sim_command& c : r.commands(dev)) {
      EXPECT_NE(c.cdb[0], 0xA3) << c.cdb_hex;
      EXPECT_NE(c.cdb[0], 0x3C) << c.cdb_hex;
      EXPECT_NE(c.cdb_hex.rfind("12 01 86", 0), 0u) << c.cdb_hex;
      wrote = wrote || c.cdb[0] == 0x3B;
    }
    EXPECT_TRUE(wrote) << "WRITE BUFFER still goes to it, as before";
  }
}

}  // namespace
