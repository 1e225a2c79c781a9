// The download step: method per drive kind and forced methods, the command
// plan each drive receives, the bytes it ends up with, the readiness check,
// refused files, and which drive's outcome becomes the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expected_text.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

const std::string kTur = "00 00 00 00 00 00";
const std::vector<std::uint8_t> kScsiImage = test_image(100000, 1);
const std::vector<std::uint8_t> kAtaImage = test_image(65536, 2);

json sas_drive(const std::string& path) {
  json d = sim_scsi_drive(path);
  d["inquiry"] = {{"vendor", "SEAGATE"}, {"product", "ST4000NM0025"}, {"revision", "N004"}};
  d["accept"] = json::array({{{"size", kScsiImage.size()},
                              {"crc32", crc32_hex(kScsiImage)},
                              {"new_inquiry_revision", "N005"}}});
  return d;
}

json sata_drive(const std::string& path) {
  json d = sim_ata_drive(path);
  d["identify"] = {{"model", "KV-ST2000DM001"}, {"serial", "W1E2ABCD"}, {"firmware", "CC43"}};
  d["accept"] = json::array(
      {{{"size", kAtaImage.size()}, {"crc32", crc32_hex(kAtaImage)}, {"new_firmware", "CC44"}}});
  return d;
}

// The SG_IO commands after identification (INQUIRY, serial page and the
// IDENTIFY attempts): what the download step itself sent.
std::vector<std::string> download_cdbs(const ucp_run& r, const std::string& dev) {
  std::vector<std::string> all = r.cdbs(dev);
  std::vector<std::string> out;
  for (const std::string& c : all) {
    if (c.rfind("3b ", 0) == 0 || c.rfind("a1 0a 26", 0) == 0 || c == kTur) out.push_back(c);
  }
  return out;
}

TEST(Download, ScsiDriveInSegmentsThenReadinessCheck) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const ucp_run r =
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0")}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     " .  .  .  :  !\n"
                                     "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(download_cdbs(r, "/dev/sg0"),
            (std::vector<std::string>{
                "3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
                "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00", kTur}));
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  for (const sim_command& c : r.commands("/dev/sg0")) {
    if (c.cdb_hex.rfind("3b ", 0) == 0) {
      EXPECT_EQ(c.timeout, 120000u) << c.cdb_hex;
    } else {
      EXPECT_EQ(c.timeout, 5000u) << c.cdb_hex;
    }
  }
}

TEST(Download, AtaDriveThroughPassThrough) {
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg1")}), {"-f", fw, "-d", "/dev/sg1"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg1\n" +
                                     " .  .  !\n"
                                     "Microcode Download to /dev/sg1 SUCCESSFUL\n\n");
  EXPECT_EQ(r.code, 0);
  // No TEST UNIT READY after an ATA download.
  EXPECT_EQ(download_cdbs(r, "/dev/sg1"),
            (std::vector<std::string>{"a1 0a 26 03 40 00 00 00 40 92 00 00",
                                      "a1 0a 26 03 40 00 40 00 40 92 00 00"}));
  EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
}

TEST(Download, UnsegmentedScsiUsesModeFive) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  for (const std::vector<std::string>& opt : {std::vector<std::string>{"-u"}, {"-s", "0"}}) {
    std::vector<std::string> args = opt;
    args.insert(args.end(), {"-f", fw, "-d", "/dev/sg0"});
    const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0")}), args);
    SCOPED_TRACE(opt[0]);
    EXPECT_EQ(download_cdbs(r, "/dev/sg0"),
              (std::vector<std::string>{"3b 05 00 00 00 00 01 86 a0 00", kTur}));
    EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
    EXPECT_EQ(r.code, 0);
  }
}

TEST(Download, UnitAttentionTransferIsSentAgain) {
  // Like the kernel's scsi_debug: every WRITE BUFFER queues a unit
  // attention, so each later transfer is refused once and sent again.
  json d = sas_drive("/dev/sg0");
  d["scsi_debug_ua"] = true;
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0"});
  const std::string ua = "sense_key=0x06\nIgnoring unit attention\n * ";
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" + " . " + ua +
                                     " . " + ua + " . " + ua + " :  !\n" +
                                     "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  const std::string w1 = "3b 07 00 00 80 00 00 80 00 00";
  const std::string w2 = "3b 07 00 01 00 00 00 80 00 00";
  const std::string w3 = "3b 07 00 01 80 00 00 06 a0 00";
  EXPECT_EQ(download_cdbs(r, "/dev/sg0"), (std::vector<std::string>{"3b 07 00 00 00 00 00 80 00 00",
                                                                    w1, w1, w2, w2, w3, w3, kTur}));
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_EQ(r.code, 0);
}

struct method_case {
  const char* name;
  bool ata_drive;
  const char* force;
  std::string notices;
  std::string first_cdb_prefix;
  bool succeeds;
};

void PrintTo(const method_case& c, std::ostream* os) {
  *os << c.name;
}

class MethodCases : public ::testing::TestWithParam<method_case> {};

TEST_P(MethodCases, NoticesAndCommands) {
  const method_case& c = GetParam();
  const std::string dev = "/dev/sg0";
  const json drive = c.ata_drive ? sata_drive(dev) : sas_drive(dev);
  // ATA DOWNLOAD MICROCODE carries whole 512-byte blocks only.
  const bool ata_method = c.ata_drive ? std::string(c.force) != "-w" : std::string(c.force) == "-p";
  const std::vector<std::uint8_t>& image = ata_method ? kAtaImage : kScsiImage;
  const std::string fw = write_temp_file("fw.bin", image);
  const ucp_run r = run_ucodepush(sim_fixture({drive}), {c.force, "-f", fw, "-d", dev});
  const std::string out = after_banner(r.out);
  EXPECT_EQ(out.rfind("Flashing microcode file " + fw + " to " + dev + "\n" + c.notices, 0), 0u)
      << out;
  const std::vector<std::string> sent = download_cdbs(r, dev);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].rfind(c.first_cdb_prefix, 0), 0u) << sent[0];
  EXPECT_EQ(r.code, c.succeeds ? 0 : 2);
  EXPECT_NE(out.find(c.succeeds ? "SUCCESSFUL" : "FW Download FAILED"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MethodCases,
    ::testing::Values(
        // A SAT layer refuses WRITE BUFFER (ILLEGAL REQUEST): a failure.
        method_case{"WriteBufferForcedOnAta", true, "-w",
                    "WARNING: Option forces WRITE BUFFER CMD method on a ATA drive\n"
                    "Force write buffer command\n",
                    "3b 07", false},
        method_case{"WriteBufferForcedOnScsi", false, "-w", "Force write buffer command\n", "3b 07",
                    true},
        // A SCSI drive refuses ATA PASS-THROUGH: a failure, not a success.
        method_case{"AtaForcedOnScsi", false, "-p",
                    "WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n"
                    "Force ata passthrough\n",
                    "a1 0a 26 03", false},
        method_case{"AtaForcedOnAta", true, "-p", "Force ata passthrough\n", "a1 0a 26 03", true}),
    [](const ::testing::TestParamInfo<method_case>& p) { return std::string(p.param.name); });

TEST(Download, RefusedAtaTransferReportsAndFails) {
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const ucp_run r =
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0")}), {"-p", "-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out),
            "Flashing microcode file " + fw + " to /dev/sg0\n" +
                "WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n"
                "Force ata passthrough\n"
                "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n"
                "FW Download FAILED\n\n");
  EXPECT_EQ(r.err, "send_io: Input/output error\n");
  EXPECT_EQ(download_cdbs(r, "/dev/sg0").size(), 1u);
  EXPECT_EQ(r.code, 2);
}

TEST(Download, ModelModeAcrossScsiAndAta) {
  // A matching SCSI drive switches the rest of the run to ATA subcommand 7
  // (download without offsets), whatever the segment options said. The image
  // is one segment long, which subcommand 7 takes whole.
  const std::vector<std::uint8_t> image = test_image(32768, 3);
  json scsi = sas_drive("/dev/sg0");
  scsi["inquiry"]["product"] = "KV2000-DUAL";
  scsi["accept"] = json::array({{{"size", image.size()}}});
  json other = sata_drive("/dev/sg1");
  other["identify"]["model"] = "ST8000-OTHER";
  json ata = sata_drive("/dev/sg2");
  ata["identify"]["model"] = "KV2000-DUAL";
  ata["accept"] = json::array({{{"size", image.size()}, {"new_firmware", "CC44"}}});
  const std::string fw = write_temp_file("fw.bin", image);
  const ucp_run r =
      run_ucodepush(sim_fixture({scsi, other, ata}), {"-s", "64", "-m", "kv2000-dual", "-f", fw});
  EXPECT_NE(r.out.find("/dev/sg1: \"ST8000-OTHER\" No model number match; skipping\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(download_cdbs(r, "/dev/sg0"),
            (std::vector<std::string>{"3b 07 00 00 00 00 00 80 00 00", kTur}));
  EXPECT_TRUE(download_cdbs(r, "/dev/sg1").empty());
  EXPECT_EQ(download_cdbs(r, "/dev/sg2"),
            (std::vector<std::string>{"a1 0a 26 07 40 00 00 00 40 92 00 00"}));
  EXPECT_EQ(r.received("/dev/sg2"), image);
  EXPECT_EQ(r.code, 0);
}

TEST(Download, LastDriveWithAnOutcomeDecides) {
  const std::string good = write_temp_file("good.bin", kScsiImage);
  json failing = sas_drive("/dev/sg1");
  failing["accept"][0]["crc32"] = "00000000";  // refuses this image on its last transfer
  const json fx = sim_fixture({sas_drive("/dev/sg0"), failing});
  const ucp_run fail_last = run_ucodepush(fx, {"-f", good, "-d", "/dev/sg0", "-d", "/dev/sg1"});
  EXPECT_NE(fail_last.out.find("Microcode Download to /dev/sg0 SUCCESSFUL\n"), std::string::npos);
  EXPECT_NE(fail_last.out.find("sense_key=0x05\n !\nFW Download FAILED\n"), std::string::npos)
      << fail_last.out;
  EXPECT_EQ(fail_last.code, 2);
  const ucp_run ok_last = run_ucodepush(fx, {"-f", good, "-d", "/dev/sg1", "-d", "/dev/sg0"});
  EXPECT_EQ(ok_last.code, 0);
}

TEST(Download, FileThatDoesNotOpen) {
  const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0")}),
                                  {"-f", "missing.bin", "-d", "/dev/sg0", "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out),
            "Couldn't open file missing.bin needed for /dev/sg0\n"
            "Couldn't open file missing.bin needed for /dev/sg0\n\n");
  EXPECT_EQ(r.err, "fopen: No such file or directory\nfopen: No such file or directory\n");
  EXPECT_TRUE(download_cdbs(r, "/dev/sg0").empty());
  EXPECT_EQ(r.code, 2);
}

struct refused_case {
  const char* name;
  std::string message;
};

void PrintTo(const refused_case& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFiles : public ::testing::TestWithParam<refused_case> {};

// Files that cannot be a firmware image: nothing is sent to the drive.
TEST_P(RefusedFiles, NothingSent) {
  const std::string dir = temp_dir();
  std::string fw;
  const std::string name = GetParam().name;
  if (name == "Empty") {
    fw = write_temp_file("empty.bin", std::string());
  } else if (name == "Directory") {
    fw = dir;
  } else if (name == "Fifo") {
    fw = dir + "/fifo";
    ASSERT_EQ(mkfifo(fw.c_str(), 0600), 0);
  } else {
    fw = write_temp_file("huge.bin", std::string());
    ASSERT_EQ(truncate(fw.c_str(), 0x80000000LL), 0);  // sparse: 2 GiB of nothing
  }
  const ucp_run r =
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0")}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     GetParam().message + "FW Download FAILED\n\n");
  EXPECT_TRUE(download_cdbs(r, "/dev/sg0").empty());
  EXPECT_EQ(r.code, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFiles,
    ::testing::Values(refused_case{"Empty", "send_write_buffer Invalid Command Parameters\n"},
                      refused_case{"Directory", "Error: the fw file is not a regular file\n"},
                      refused_case{"Fifo", "Error: the fw file is not a regular file\n"},
                      refused_case{
                          "TwoGiB",
                          "Error: the fw file is too large (2147483648 bytes; 2 GiB or more)\n"}),
    [](const ::testing::TestParamInfo<refused_case>& p) { return std::string(p.param.name); });

TEST(Download, ReadinessCheckFailureIsOnlyAWarning) {
  json d = sas_drive("/dev/sg0");
  d["faults"] = json::array({{{"opcode", "0x00"}, {"sense", {{"key", 6}, {"asc", "0x29"}}}}});
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_NE(r.out.find(" :  !\nSENSE=0x06, ACQ=0x29 ASCQ=0x00\n"
                       "WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n"
                       "Microcode Download to /dev/sg0 SUCCESSFUL\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0);
}

}  // namespace
