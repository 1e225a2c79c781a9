// The download step: method per drive kind and forced methods, the command
// plan each drive receives, the bytes it ends up with, the readiness check,
// refused files, and which drive's outcome becomes the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

const std::string kTur = "00 00 00 00 00 00";
const std::vector<std::uint8_t> kScsiImage = test_image(100000, 1);
const std::vector<std::uint8_t> kAtaImage = test_image(65536, 2);

// The drives take exactly these images.
const scsi_model kSas = {.image = image_of(kScsiImage, "N005")};
const sata_model kSata = {.image = image_of(kAtaImage, "CC44")};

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
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     " .  .  .  :  !\n"
                                     "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"),
                       {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
                        "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00", kTur}));
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  const std::vector<sim_command> commands = r.commands("/dev/sg0");
  for (const sim_command& c : commands) {
    if (c.cdb_hex.rfind("3b ", 0) == 0) {
      EXPECT_EQ(c.timeout, 120000u) << c.cdb_hex;
    } else {
      EXPECT_EQ(c.timeout, 5000u) << c.cdb_hex;
    }
  }
  // The drive is given a second to start its new microcode: TEST UNIT READY
  // comes at least 1 s after the last transfer completed (times from the
  // simulator's log; the test itself is not timed).
  ASSERT_GE(commands.size(), 2u);
  const sim_command& last_transfer = commands[commands.size() - 2];
  const sim_command& readiness = commands.back();
  ASSERT_EQ(last_transfer.cdb_hex, "3b 07 00 01 80 00 00 06 a0 00");
  ASSERT_EQ(readiness.cdb_hex, kTur);
  EXPECT_GE(gap_us(last_transfer, readiness), 1000000u);
}

TEST(Download, AtaDriveThroughPassThrough) {
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const ucp_run r =
      run_ucodepush(sim_fixture({sata_drive("/dev/sg1", kSata)}), {"-f", fw, "-d", "/dev/sg1"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg1\n" +
                                     " .  .  !\n"
                                     "Microcode Download to /dev/sg1 SUCCESSFUL\n\n");
  EXPECT_EQ(r.code, 0);
  // No TEST UNIT READY after an ATA download.
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg1"), {"a1 0a 26 03 40 00 00 00 40 92 00 00",
                                                      "a1 0a 26 03 40 00 40 00 40 92 00 00"}));
  EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
}

TEST(Download, UnsegmentedScsiUsesModeFive) {
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  for (const std::vector<std::string>& opt : {std::vector<std::string>{"-u"}, {"-s", "0"}}) {
    std::vector<std::string> args = opt;
    args.insert(args.end(), {"-f", fw, "-d", "/dev/sg0"});
    const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}), args);
    SCOPED_TRACE(opt[0]);
    EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"), {"3b 05 00 00 00 00 01 86 a0 00", kTur}));
    EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
    EXPECT_EQ(r.code, 0);
  }
}

TEST(Download, UnitAttentionTransferIsSentAgain) {
  // Like the kernel's scsi_debug: every WRITE BUFFER queues a unit
  // attention, so each later transfer is refused once and sent again.
  json d = sas_drive("/dev/sg0", kSas);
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
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"),
                       {"3b 07 00 00 00 00 00 80 00 00", w1, w1, w2, w2, w3, w3, kTur}));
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
  const json drive = c.ata_drive ? sata_drive(dev, kSata) : sas_drive(dev, kSas);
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
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}), {"-p", "-f", fw, "-d", "/dev/sg0"});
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
  json scsi = sas_drive("/dev/sg0", kSas);
  scsi["inquiry"]["product"] = "KV2000-DUAL";
  scsi["accept"] = json::array({{{"size", image.size()}}});
  json other = sata_drive("/dev/sg1", kSata);
  other["identify"]["model"] = "ST8000-OTHER";
  json ata = sata_drive("/dev/sg2", kSata);
  ata["identify"]["model"] = "KV2000-DUAL";
  ata["accept"] = json::array({{{"size", image.size()}, {"new_firmware", "CC44"}}});
  const std::string fw = write_temp_file("fw.bin", image);
  const ucp_run r =
      run_ucodepush(sim_fixture({scsi, other, ata}), {"-s", "64", "-m", "kv2000-dual", "-f", fw});
  EXPECT_NE(r.out.find("/dev/sg1: \"ST8000-OTHER\" No model number match; skipping\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"), {"3b 07 00 00 00 00 00 80 00 00", kTur}));
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg1"), {}));
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg2"), {"a1 0a 26 07 40 00 00 00 40 92 00 00"}));
  EXPECT_EQ(r.received("/dev/sg2"), image);
  EXPECT_EQ(r.code, 0);
}

TEST(Download, LastDriveWithAnOutcomeDecides) {
  const std::string good = write_temp_file("good.bin", kScsiImage);
  json failing = sas_drive("/dev/sg1", kSas);
  failing["accept"][0]["crc32"] = "00000000";  // refuses this image on its last transfer
  const json fx = sim_fixture({sas_drive("/dev/sg0", kSas), failing});
  const ucp_run fail_last = run_ucodepush(fx, {"-f", good, "-d", "/dev/sg0", "-d", "/dev/sg1"});
  EXPECT_NE(fail_last.out.find("Microcode Download to /dev/sg0 SUCCESSFUL\n"), std::string::npos);
  EXPECT_NE(fail_last.out.find("sense_key=0x05\n !\nFW Download FAILED\n"), std::string::npos)
      << fail_last.out;
  EXPECT_EQ(fail_last.code, 2);
  const ucp_run ok_last = run_ucodepush(fx, {"-f", good, "-d", "/dev/sg1", "-d", "/dev/sg0"});
  EXPECT_EQ(ok_last.code, 0);
}

TEST(Download, FileThatDoesNotOpen) {
  const ucp_run r = run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}),
                                  {"-f", "missing.bin", "-d", "/dev/sg0", "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out),
            "Couldn't open file missing.bin needed for /dev/sg0\n"
            "Couldn't open file missing.bin needed for /dev/sg0\n\n");
  EXPECT_EQ(r.err, "fopen: No such file or directory\nfopen: No such file or directory\n");
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"), {}));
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
      run_ucodepush(sim_fixture({sas_drive("/dev/sg0", kSas)}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     GetParam().message + "FW Download FAILED\n\n");
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg0"), {}));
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

// A target that answers ATA PASS-THROUGH with GOOD and transfers nothing is
// no ATA drive: it gets WRITE BUFFER, never DOWNLOAD MICROCODE.
TEST(Download, IdentifyWithoutDataIsNoAtaDrive) {
  json d = sas_drive("/dev/sg0", kSas);
  d["faults"] = json::array({{{"opcode", "0x85"}, {"count", 0}, {"status", 0}}});
  const std::string fw = write_temp_file("fw.bin", kScsiImage);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg0"});
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg0\n" +
                                     " .  .  .  :  !\n"
                                     "Microcode Download to /dev/sg0 SUCCESSFUL\n\n");
  for (const std::string& c : r.cdbs("/dev/sg0")) EXPECT_NE(c.rfind("a1 0a 26", 0), 0u) << c;
  EXPECT_EQ(r.received("/dev/sg0"), kScsiImage);
  EXPECT_EQ(r.code, 0);
}

// A SATA drive behind a layer without the 12-byte form (SAS HBAs, USB
// bridges) that reports a reset: the unit attention answers ATA
// PASS-THROUGH(16), which is sent once more, so the drive is not taken for
// a SCSI drive and sent WRITE BUFFER. (The layer then refuses DOWNLOAD
// MICROCODE in its 12-byte form: a failure, not a success.)
TEST(Download, UnitAttentionDoesNotMakeASataDriveScsi) {
  json d = sata_drive("/dev/sg1", kSata);
  d["sat"] = {{"pt12", false}};
  d["unit_attentions"] = json::array({{{"asc", "0x29"}, {"ascq", 0}}});
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg1"});
  EXPECT_TRUE(cdbs_are(download_cdbs(r, "/dev/sg1"), {"a1 0a 26 03 40 00 00 00 40 92 00 00"}));
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg1\n" +
                                     "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n"
                                     "FW Download FAILED\n\n");
  EXPECT_EQ(r.code, 2);
}

// The model a SATA drive reports often has small letters; -m is read
// upper-cased, and the drive's model is compared the same way.
TEST(Download, ModelComparedWithoutRegardToCase) {
  json d = sata_drive("/dev/sg1", kSata);
  d["identify"]["model"] = "KV-Ssd 870 Evo";
  json other = sata_drive("/dev/sg2", kSata);
  other["identify"]["model"] = "KV-Ssd 860 Evo";
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  for (const char* model : {"kv-ssd 870 evo", "KV-SSD 870 EVO", "KV-Ssd 870 Evo"}) {
    SCOPED_TRACE(model);
    const ucp_run r = run_ucodepush(sim_fixture({d, other}), {"-m", model, "-f", fw});
    EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to /dev/sg1\n" +
                                       " .  .  !\n"
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n"
                                       "/dev/sg2: \"KV-Ssd 860 Evo\" No model number match; "
                                       "skipping\n\n");
    EXPECT_EQ(r.received("/dev/sg1"), kAtaImage);
    EXPECT_EQ(r.code, 0);
  }
}

struct short_image_case {
  const char* name;
  json sat;     // the SAT layer, and with it the layout of its answers
  json faults;  // or a fault that answers the last transfer
};

void PrintTo(const short_image_case& c, std::ostream* os) {
  *os << c.name;
}

class ShortImage : public ::testing::TestWithParam<short_image_case> {};

// The drive takes images twice the file's size: every transfer comes back
// with COUNT 01h (more segments expected), the last one too. The drive did
// not get its image; the download is no success.
TEST_P(ShortImage, LastTransferExpectingMoreFails) {
  json d = sata_drive("/dev/sg1", kSata);
  d["accept"] = json::array({{{"size", 2 * kAtaImage.size()}, {"new_firmware", "CC44"}}});
  if (!GetParam().sat.is_null()) d["sat"] = GetParam().sat;
  if (!GetParam().faults.is_null()) d["faults"] = GetParam().faults;
  if (GetParam().sat.is_object() && GetParam().sat.contains("sense_format")) {
    d["sense_format"] = GetParam().sat["sense_format"];
    d["sat"].erase("sense_format");
  }
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-f", fw, "-d", "/dev/sg1"});
  EXPECT_EQ(after_banner(r.out),
            "Flashing microcode file " + fw + " to /dev/sg1\n" +
                " .  . \nsend_ata_download: the drive expects more microcode after the last "
                "transfer (COUNT 01h): the file is shorter than the image the drive takes\n"
                " !\nFW Download FAILED\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(download_cdbs(r, "/dev/sg1").size(), 2u);
  EXPECT_EQ(r.code, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ShortImage,
    ::testing::Values(
        // The ATA Status Return descriptor, as libata answers CK_COND.
        short_image_case{"LibataDescriptor", nullptr, nullptr},
        short_image_case{"DescriptorSense", {{"sense_format", "descriptor"}}, nullptr},
        short_image_case{"OtherSatLayer", {{"style", "sat-descriptor"}}, nullptr},
        // SAT's fixed format with VALID set (Linux 6.10 and later).
        short_image_case{"SatFixed", {{"style", "libata-6.10"}}, nullptr},
        // SAT's fixed format with VALID clear: not Linux 6.1's layout, whose
        // bytes 8-11 hold the LBA here.
        short_image_case{"SatFixedValidClear", {{"style", "sat-fixed"}}, nullptr},
        // Linux 6.1's fixed layout, the registers in bytes 8-11: RECOVERED
        // ERROR, STATUS 50h, COUNT 01h; the data moved (libata reports no
        // residual count).
        short_image_case{"Linux61Fixed", nullptr,
                         json::array({{{"ata_command", "0x92"},
                                       {"occurrence", 2},
                                       {"resid", 0},
                                       {"sense",
                                        {{"raw",
                                          "70 00 01 00 00 00 00 0a 00 50 40 01 00 00 00 00 00 "
                                          "00"}}}}})}),
    [](const ::testing::TestParamInfo<short_image_case>& p) { return std::string(p.param.name); });

// The drive's own account of the image in the last answer's COUNT (ACS):
// 02h applied, 03h saved for a later activation. It decides the outcome,
// whatever the subcommand asked for, in each layout a SAT layer answers in.
struct account_case {
  const char* name;
  const char* activation;         // the drive's "activation" key
  std::vector<std::string> args;  // besides -f/-c and the image
  bool rules;                     // rules-file mode: a verified update
  std::string tail;               // what follows the progress line
  int code;
};

void PrintTo(const account_case& c, std::ostream* os) {
  *os << c.name;
}

// The rules packed into a file of the test's directory.
std::string write_rules_file(const std::string& name, const std::string& text) {
  std::vector<std::uint8_t> cfs;
  EXPECT_EQ(cfs_pack(text, 5, cfs), 0);
  return write_temp_file(name, cfs);
}

class DriveAccount
    : public ::testing::TestWithParam<std::tuple<account_case, const char* /* style */>> {};

TEST_P(DriveAccount, DecidesTheOutcome) {
  const auto& [c, style] = GetParam();
  sata_model m = kSata;
  m.model = "KV2000 ACCOUNT";
  json d = sata_drive("/dev/sg1", m);
  d["activation"] = c.activation;
  d["sat"] = {{"style", style}};
  const std::string fw = write_temp_file("fw.bin", kAtaImage);
  std::vector<std::string> args = c.args;
  if (c.rules) {
    const std::string rules = "KV2000*;CC43;" + fw + ";CC44\n";
    args.insert(args.end(), {"-c", write_rules_file("rules.cfs", rules), "-d", "/dev/sg1"});
  } else {
    args.insert(args.end(), {"-f", fw, "-d", "/dev/sg1"});
  }
  const ucp_run r = run_ucodepush(sim_fixture({d}), args);
  const std::string out = after_banner(r.out);
  EXPECT_NE(out.find("Flashing microcode file " + fw + " to /dev/sg1\n .  .  !\n" + c.tail),
            std::string::npos)
      << out;
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
}

const std::string kSaved =
    "Microcode saved on /dev/sg1; it takes effect at --activate or the next power cycle\n";

INSTANTIATE_TEST_SUITE_P(
    Counts, DriveAccount,
    ::testing::Combine(
        ::testing::Values(account_case{"applied_as_asked",
                                       "as-asked",
                                       {},
                                       false,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n\n",
                                       0},
                          account_case{"saved_when_asked_to_apply",
                                       "deferred",
                                       {},
                                       false,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n" + kSaved,
                                       0},
                          account_case{"deferred_as_asked",
                                       "as-asked",
                                       {"--defer"},
                                       false,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n" + kSaved,
                                       0},
                          account_case{"applied_when_asked_to_defer",
                                       "immediate",
                                       {"--defer"},
                                       false,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n\n",
                                       0},
                          account_case{"rules_applied_when_asked_to_defer_is_verified",
                                       "immediate",
                                       {"--defer"},
                                       true,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL & verified\n",
                                       0},
                          account_case{"rules_saved_is_not_verified",
                                       "deferred",
                                       {},
                                       true,
                                       "Microcode Download to /dev/sg1 SUCCESSFUL\n" + kSaved,
                                       0}),
        ::testing::Values("libata-new", "libata-6.10", "sat-fixed", "sat-descriptor")),
    [](const ::testing::TestParamInfo<std::tuple<account_case, const char*>>& p) {
      std::string style = std::get<1>(p.param);
      for (char& ch : style) {
        if (ch == '-' || ch == '.') ch = '_';
      }
      return std::string(std::get<0>(p.param).name) + "_" + style;
    });

// Sanitized builds reserve more address space than any limit that would
// show an image read whole; there only the messages are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kAddressSpaceMib = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr unsigned kAddressSpaceMib = 0;
#else
constexpr unsigned kAddressSpaceMib = 256;
#endif
#else
constexpr unsigned kAddressSpaceMib = 256;
#endif

struct limit_case {
  const char* name;
  bool ata;
  std::vector<std::string> options;
  long long size;
  std::string message;
};

void PrintTo(const limit_case& c, std::ostream* os) {
  *os << c.name;
}

class ImageLimits : public ::testing::TestWithParam<limit_case> {};

// Every size limit of the method is judged from the file's size before it
// is read: a 2000 MiB image is refused by a program that may use 256 MiB of
// address space, and nothing is sent.
TEST_P(ImageLimits, CheckedBeforeTheFileIsRead) {
  const limit_case& c = GetParam();
  const std::string dev = c.ata ? "/dev/sg1" : "/dev/sg0";
  const std::string fw = write_temp_file("big.bin", std::string());
  ASSERT_EQ(truncate(fw.c_str(), c.size), 0);  // sparse
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-f", fw, "-d", dev});
  run_options opts;
  opts.address_space_mib = kAddressSpaceMib;
  const ucp_run r = run_ucodepush(
      sim_fixture({c.ata ? sata_drive(dev, kSata) : sas_drive(dev, kSas)}), args, opts);
  EXPECT_EQ(after_banner(r.out), "Flashing microcode file " + fw + " to " + dev + "\n" + c.message +
                                     "\nFW Download FAILED\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(cdbs_are(download_cdbs(r, dev), {}));
  EXPECT_EQ(r.code, 2);
}

constexpr long long k2000MiB = 2000LL << 20;

INSTANTIATE_TEST_SUITE_P(
    Methods, ImageLimits,
    ::testing::Values(
        limit_case{"WriteBufferOffsets",
                   false,
                   {},
                   k2000MiB,
                   "send_write_buffer: image of 2097152000 bytes needs buffer offsets of 16 MiB or "
                   "more, which WRITE BUFFER cannot carry"},
        limit_case{"WriteBufferWholeImage",
                   false,
                   {"-u"},
                   k2000MiB,
                   "send_write_buffer: image of 2097152000 bytes is larger than one whole-image "
                   "transfer of 8 MiB"},
        limit_case{"DownloadMicrocodeOffsets",
                   true,
                   {},
                   k2000MiB,
                   "send_ata_download: image of 2097152000 bytes needs block offsets beyond "
                   "65535, which DOWNLOAD MICROCODE cannot carry"},
        limit_case{"DownloadMicrocodeWholeImage",
                   true,
                   {"-u"},
                   k2000MiB,
                   "send_ata_download: image of 2097152000 bytes is larger than one whole-image "
                   "transfer of 8 MiB"},
        limit_case{"DownloadMicrocodeBlocks",
                   true,
                   {},
                   k2000MiB + 1,
                   "send_ata_download: image of 2097152001 bytes is not a whole number of "
                   "512-byte blocks, which DOWNLOAD MICROCODE cannot carry"}),
    [](const ::testing::TestParamInfo<limit_case>& p) { return std::string(p.param.name); });

TEST(Download, ReadinessCheckFailureIsOnlyAWarning) {
  json d = sas_drive("/dev/sg0", kSas);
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
