// Identification and the listing line: which commands go to each kind of
// drive, how each kind is classed, what each column shows, and the count
// behind exit code 64 + N.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "expected_text.h"
#include "support/drives.h"
#include "support/harness.h"
#include "support/hex.h"
#include "support/vendor_form.h"

namespace {

using nlohmann::json;

const std::string kInquiry = "12 00 00 00 60 00";
const std::string kSerialPage = "12 01 80 00 60 00";
const std::string kIdentify16 = "85 08 0e 00 00 00 01 00 00 00 00 00 00 00 ec 00";
const std::string kIdentify12 = "a1 08 0a 00 01 00 00 00 40 ec 00 00";
const std::string kIdentifyCk = "a1 08 2a 00 01 00 00 00 40 ec 00 00";

// The vendor form of IDENTIFY: signature in LBA LOW/MID/HIGH, the feature
// code in FEATURES on marked drives only.
std::string vendor_identify(bool marked) {
  return hex_bytes(vendor_identify_cdb(marked ? UCODEPUSH_VENDOR_FEATURE : std::uint8_t{0x00}));
}

// The SAS drive shows its full serial page; the SATA drive has Trusted
// Computing.
const scsi_model kSas = {.serial = "ZC1234567890ABCD"};
const sata_model kSata = {.trusted = true};

json machine() {
  return sim_fixture({sas_drive("/dev/sg0", kSas), sata_drive("/dev/sg1", kSata),
                      bridged_drive("/dev/sg2"), marked_drive("/dev/sg3")});
}

std::vector<std::string> listing_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.find(" MN: ", at)) != std::string::npos) {
    const std::size_t start = out.rfind('\n', at) + 1;
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(start, end - start));
    at = end;
  }
  return lines;
}

struct listing_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> lines;
  int code;
};

void PrintTo(const listing_case& c, std::ostream* os) {
  *os << c.name;
}

class ListingCases : public ::testing::TestWithParam<listing_case> {};

TEST_P(ListingCases, LinesAndExitCode) {
  const listing_case& c = GetParam();
  const ucp_run r = run_ucodepush(machine(), c.args);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing_lines(r.out), c.lines);
  EXPECT_EQ(normalise_banner(r.out).substr(0, expected_banner().size()), expected_banner());
  EXPECT_EQ(r.code, c.code);
}

const std::string kService = std::to_string(UCODEPUSH_SERVICE_CODE);

INSTANTIATE_TEST_SUITE_P(
    Listing, ListingCases,
    ::testing::Values(
        listing_case{
            "IdentAlone",
            {"-i"},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: SATBRIDGE-X             SN: BRIDGESN01           FW: B001",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: KM01"},
            67},
        listing_case{
            "Enum",
            {"--enum"},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: KV4000-LT               SN: S3XYZ                FW: KF02",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: KM01"},
            67},
        listing_case{
            "IdentWithEnum",
            {"-i", "--enum"},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: KV4000-LT               SN: S3XYZ                FW: KF02",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: KM01"},
            67},
        listing_case{
            "EnumpWithoutServiceCode",
            {"--enump", "--tmc", "1"},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: KV4000-LT               SN: S3XYZ                FW: KF02",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: KM01"},
            67},
        listing_case{
            "EnumpWithServiceCode",
            {"--enump", "--tmc", kService},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: KV4000-LT               SN: S3XYZ                FW: KF02",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: "
             "1.2.3.4.ABCD"},
            67},
        listing_case{
            "TrustedOnlyCount",
            {"-i", "-t"},
            {"SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
             "ATA       /dev/sg1 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
             "CORVANE   /dev/sg2 MN: SATBRIDGE-X             SN: BRIDGESN01           FW: B001",
             "ATA       /dev/sg3 MN: KV12-MARKED             SN: MK0001               FW: KM01"},
            66}),
    [](const ::testing::TestParamInfo<listing_case>& p) { return std::string(p.param.name); });

TEST(Identification, CommandsPerDriveKind) {
  const ucp_run r = run_ucodepush(machine(), {"-i"});
  ASSERT_EQ(r.code, 67) << r.out << r.err;
  // SCSI: both pass-through forms are tried and refused; nothing else.
  EXPECT_TRUE(commands_are(r, "/dev/sg0", {kInquiry, kSerialPage, kIdentify16, kIdentify12}));
  // ATA behind libata: IDENTIFY(16) works, then the model and the two
  // firmware-revision commands; an unmarked drive gets FEATURES 0.
  const std::vector<std::string> ata = {kInquiry,    kSerialPage, kIdentify16,
                                        kIdentifyCk, kIdentifyCk, vendor_identify(false)};
  EXPECT_TRUE(commands_are(r, "/dev/sg1", ata));
  EXPECT_TRUE(commands_are(r, "/dev/sg2", ata));
  // A marked drive gets the vendor feature code.
  EXPECT_TRUE(commands_are(
      r, "/dev/sg3",
      {kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk, vendor_identify(true)}));
  for (const sim_command& c : r.commands("/dev/sg1")) {
    EXPECT_EQ(c.timeout, 5000u) << c.cdb_hex;
    EXPECT_EQ(c.dir, "from_dev") << c.cdb_hex;
  }
}

TEST(Identification, FallsBackToTwelveByteForm) {
  json d = sata_drive("/dev/sg0", kSata);
  d["sat"] = {{"pt16", false}, {"pt12", true}};
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-i"});
  EXPECT_TRUE(commands_are(r, "/dev/sg0",
                           {kInquiry, kSerialPage, kIdentify16, kIdentify12, kIdentifyCk,
                            kIdentifyCk, vendor_identify(false)}));
  EXPECT_EQ(
      listing_lines(r.out),
      std::vector<std::string>{
          "ATA       /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43"});
  EXPECT_EQ(r.code, 65);
}

struct class_case {
  const char* name;
  json drive;
  std::string line;
  int code;
};

void PrintTo(const class_case& c, std::ostream* os) {
  *os << c.name;
}

class ClassCases : public ::testing::TestWithParam<class_case> {};

TEST_P(ClassCases, Listed) {
  const ucp_run r = run_ucodepush(sim_fixture({GetParam().drive}), {"-i"});
  EXPECT_EQ(listing_lines(r.out), std::vector<std::string>{GetParam().line});
  EXPECT_EQ(r.code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Classification, ClassCases,
    ::testing::Values(
        // An "ATA" vendor without pass-through is a SCSI drive: serial cut to 8.
        class_case{
            "AtaVendorWithoutPassThrough",
            with(sas_drive("/dev/sg0", kSas),
                 {{"inquiry", {{"vendor", "ATA"}, {"product", "KV SATA OLD"}}}}),
            "ATA       /dev/sg0 MN: KV SATA OLD             SN: ZC123456             FW: N004", 65},
        // Only three bytes are compared: ATAPI counts as ATA.
        class_case{
            "AtapiVendorIsAta",
            with(sata_drive("/dev/sg0", kSata), {{"inquiry", {{"vendor", "ATAPI"}}}}),
            "ATAPI     /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43", 65},
        class_case{
            "SerialPageLengthZero", with(sas_drive("/dev/sg0", kSas), {{"serial_length", 0}}),
            "SEAGATE   /dev/sg0 MN: ST4000NM0025            SN:                      FW: N004", 64},
        class_case{
            "SerialPageOver20",
            with(bridged_drive("/dev/sg0"), {{"serial", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}),
            "CORVANE   /dev/sg0 MN: SATBRIDGE-X             SN: ABCDEFGHIJKLMNOPQRST FW: B001", 65},
        // Model merely containing KV is counted.
        class_case{
            "KvInsideModelCounted",
            with(sata_drive("/dev/sg0", kSata), {{"identify", {{"model", "XXKV99"}}}}),
            "ATA       /dev/sg0 MN: XXKV99                  SN: W1E2ABCD             FW: CC43", 65},
        // A refused serial page holds no serial, whatever bytes the sg
        // driver's reserve buffer hands back (here the standard INQUIRY's).
        class_case{
            "SerialPageRefused",
            with(sas_drive("/dev/sg0", kSas), {{"vpd_pages", {0}}, {"stale_reserve_buffer", true}}),
            "SEAGATE   /dev/sg0 MN: ST4000NM0025            SN:                      FW: N004", 64},
        // A layer without the 12-byte form (many SAS HBAs and USB bridges):
        // the model read fails and the INQUIRY product stands in, as for any
        // drive whose model cannot be read; it counts by that.
        class_case{
            "SataBehindLayerWithoutTwelveByteForm",
            with(sata_drive("/dev/sg0", kSata),
                 {{"identify", {{"model", "KV-ST2000DM001-1CH164"}}}, {"sat", {{"pt12", false}}}}),
            "ATA       /dev/sg0 MN: KV-ST2000DM001-1        SN: W1E2ABCD             FW: CC43", 65},
        // libata on AHCI answers the CK_COND IDENTIFY with ABORTED COMMAND and
        // STATUS 58h (Linux 6.1 and 6.12 layouts): the command succeeded, and
        // the model it read is shown.
        class_case{
            "SataOnAhciLinux61",
            with(sata_drive("/dev/sg0", kSata),
                 {{"identify", {{"model", "KV-ST2000DM001-1CH164"}}},
                  {"sat", {{"ahci", true}, {"style", "libata-6.1"}}}}),
            "ATA       /dev/sg0 MN: KV-ST2000DM001-1CH164   SN: W1E2ABCD             FW: CC43", 65},
        class_case{
            "SataOnAhciLinux612",
            with(sata_drive("/dev/sg0", kSata),
                 {{"identify", {{"model", "KV-ST2000DM001-1CH164"}}},
                  {"sat", {{"ahci", true}, {"style", "libata-6.10"}}}}),
            "ATA       /dev/sg0 MN: KV-ST2000DM001-1CH164   SN: W1E2ABCD             FW: CC43", 65},
        // A target that answers ATA PASS-THROUGH(16) with GOOD and transfers
        // nothing gave no IDENTIFY data: a SCSI drive, serial cut to 8.
        class_case{
            "IdentifyGoodWithoutData",
            with(sas_drive("/dev/sg0", kSas),
                 {{"faults", json::array({{{"opcode", "0x85"}, {"count", 0}, {"status", 0}}})}}),
            "SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
            64}),
    [](const ::testing::TestParamInfo<class_case>& p) { return std::string(p.param.name); });

// ---- devices that are not disks -------------------------------------------

struct non_disk_case {
  const char* name;
  json device;
  std::string line;
};

void PrintTo(const non_disk_case& c, std::ostream* os) {
  *os << c.name;
}

class NonDisks : public ::testing::TestWithParam<non_disk_case> {};

// INQUIRY and the serial page only: to an MMC drive A1h is BLANK (and
// libata relays it to an ATAPI drive unchanged), and no other device type
// is sent ATA PASS-THROUGH either. Listed as a SCSI device.
TEST_P(NonDisks, ListedWithoutPassThrough) {
  const non_disk_case& c = GetParam();
  const std::string dev = c.device["path"];
  for (const char* listing : {"-i", "--enum"}) {
    SCOPED_TRACE(listing);
    const ucp_run r = run_ucodepush(sim_fixture({c.device}), {listing});
    EXPECT_EQ(listing_lines(r.out), std::vector<std::string>{c.line});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 64);
    EXPECT_TRUE(commands_are(r, dev, {kInquiry, kSerialPage}));
    for (const sim_command& e : r.log) EXPECT_NE(e.event, "blank") << e.raw.dump();
  }
}

// A forced ATA method is refused for them before anything is sent.
TEST_P(NonDisks, ForcedPassThroughRefused) {
  const non_disk_case& c = GetParam();
  const std::string dev = c.device["path"];
  const std::string fw = write_temp_file("fw.bin", test_image(65536, 4));
  const ucp_run r = run_ucodepush(sim_fixture({c.device}), {"-p", "-f", fw, "-d", dev});
  char type[8];  // an ATAPI drive is type 5 unless its fixture says otherwise
  std::snprintf(type, sizeof type, "0x%02x", c.device.value("device_type", 5));
  EXPECT_EQ(after_banner(r.out),
            "Flashing microcode file " + fw + " to " + dev + "\n" +
                "WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n"
                "Force ata passthrough\n"
                "Error: not a disk (peripheral device type " +
                type + "): no ATA PASS-THROUGH is sent\nFW Download FAILED\n\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(commands_are(r, dev, {kInquiry, kSerialPage}));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, NonDisks,
    ::testing::Values(
        non_disk_case{
            "AtapiDvdLinux61", atapi_dvd("/dev/sg1", "libata-6.1"),
            "QEMU      /dev/sg1 MN: QEMU DVD-ROM            SN:                      FW: CD01"},
        // Linux 6.12 answers ATA PASS-THROUGH(16) to it with GOOD.
        non_disk_case{
            "AtapiDvdLinux612", atapi_dvd("/dev/sg1", "libata-6.10"),
            "QEMU      /dev/sg1 MN: QEMU DVD-ROM            SN:                      FW: CD01"},
        non_disk_case{
            "ScsiCd", scsi_device("/dev/sg3", 5, {"QEMU", "QEMU CD-ROM", "CD03", "SCSICD03"}),
            "QEMU      /dev/sg3 MN: QEMU CD-ROM             SN: SCSICD03             FW: CD03"},
        non_disk_case{
            "Enclosure", scsi_device("/dev/sg4", 13, {"AIC", "J2012 ENCLOSURE", "0c01", "ENC0001"}),
            "AIC       /dev/sg4 MN: J2012 ENCLOSURE         SN: ENC0001              FW: 0c01"}),
    [](const ::testing::TestParamInfo<non_disk_case>& p) { return std::string(p.param.name); });

// ---- answers that say the command was not carried out ----------------------

struct answer_case {
  const char* name;
  json drive;
  std::vector<std::string> args;
  std::string line;
  std::vector<std::string> cdbs;
};

void PrintTo(const answer_case& c, std::ostream* os) {
  *os << c.name;
}

class Answers : public ::testing::TestWithParam<answer_case> {};

TEST_P(Answers, IdentityAsTheDriveHasIt) {
  const answer_case& c = GetParam();
  const ucp_run r = run_ucodepush(sim_fixture({c.drive}), c.args);
  EXPECT_EQ(listing_lines(r.out), std::vector<std::string>{c.line});
  EXPECT_TRUE(commands_are(r, "/dev/sg0", c.cdbs));
  EXPECT_EQ(r.err, "");
}

const std::vector<std::string> kSataCommands = {kInquiry,    kSerialPage, kIdentify16,
                                                kIdentifyCk, kIdentifyCk, vendor_identify(false)};

INSTANTIATE_TEST_SUITE_P(
    Identification, Answers,
    ::testing::Values(
        // A UNIT ATTENTION (after a reset, common behind SAS controllers)
        // says the command was not carried out: it is sent once more.
        answer_case{
            "UnitAttentionOnInquiry",
            with(sata_drive("/dev/sg0", kSata),
                 {{"faults", json::array({unit_attention({{"opcode", "0x12"}})})}}),
            {"-i"},
            "ATA       /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
            {kInquiry, kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk,
             vendor_identify(false)}},
        answer_case{
            "UnitAttentionOnSerialPage",
            with(sas_drive("/dev/sg0", kSas),
                 {{"faults",
                   json::array({unit_attention({{"opcode", "0x12"}, {"occurrence", 2}})})}}),
            {"-i"},
            "SEAGATE   /dev/sg0 MN: ST4000NM0025            SN: ZC123456             FW: N004",
            {kInquiry, kSerialPage, kSerialPage, kIdentify16, kIdentify12}},
        // Behind a layer without the 12-byte form, a SATA drive would be
        // taken for a SCSI drive and sent WRITE BUFFER.
        answer_case{
            "UnitAttentionOnIdentify16",
            with(sata_drive("/dev/sg0", kSata),
                 {{"sat", {{"pt12", false}}}, {"unit_attentions", {{{"asc", "0x29"}}}}}),
            {"--enum"},
            "ATA       /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
            {kInquiry, kSerialPage, kIdentify16, kIdentify16, kIdentifyCk, kIdentifyCk}},
        answer_case{
            "UnitAttentionOnModelRead",
            with(sata_drive("/dev/sg0", kSata),
                 {{"identify", {{"model", "KV-ST2000DM001-1CH164"}}},
                  {"faults", json::array({unit_attention({{"opcode", "0xa1"}})})}}),
            {"-i"},
            "ATA       /dev/sg0 MN: KV-ST2000DM001-1CH164   SN: W1E2ABCD             FW: CC43",
            {kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk, kIdentifyCk,
             vendor_identify(false)}},
        answer_case{"UnitAttentionOnVendorForm",
                    with(marked_drive("/dev/sg0"),
                         {{"faults", json::array({unit_attention({{"opcode", "0xa1"},
                                                                  {"occurrence", 3}})})}}),
                    {"--enump", "--tmc", kService},
                    "ATA       /dev/sg0 MN: KV12-MARKED             SN: MK0001               FW: "
                    "1.2.3.4.ABCD",
                    {kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk,
                     vendor_identify(true), vendor_identify(true)}},
        // A second UNIT ATTENTION is the answer: ATA PASS-THROUGH(16) failed,
        // and without the 12-byte form the drive is a SCSI drive.
        answer_case{
            "TwoUnitAttentionsOnIdentify16",
            with(sata_drive("/dev/sg0", kSata),
                 {{"sat", {{"pt12", false}}},
                  {"faults", json::array({unit_attention({{"opcode", "0x85"}, {"count", 2}})})}}),
            {"--enum"},
            "ATA       /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43",
            {kInquiry, kSerialPage, kIdentify16, kIdentify16, kIdentify12}},
        // A marked drive that rejects the vendor form (ATA ABORT) has its
        // revision in the standard data, as a drive that ignores the form.
        answer_case{
            "VendorFormRejected",
            with(marked_drive("/dev/sg0"), {{"vendor_form", "reject"}}),
            {"--enump", "--tmc", kService},
            "ATA       /dev/sg0 MN: KV12-MARKED             SN: MK0001               FW: KM01",
            {kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk, vendor_identify(true)}}),
    [](const ::testing::TestParamInfo<answer_case>& p) { return std::string(p.param.name); });

TEST(Listing, FailedDriveIsSkippedAndRunGoesOn) {
  json bad = sas_drive("/dev/sg1", kSas);
  bad["open_errno"] = "EACCES";
  json no_serial = sas_drive("/dev/sg2", kSas);
  no_serial["faults"] = json::array({{{"nth", 2}, {"ioctl_errno", "EIO"}}});
  const ucp_run r = run_ucodepush(
      sim_fixture({sata_drive("/dev/sg0", kSata), bad, no_serial, marked_drive("/dev/sg3")}),
      {"-i"});
  EXPECT_NE(r.out.find("Error: Could not open handle to /dev/sg1\n"), std::string::npos);
  EXPECT_NE(r.out.find("Sending INQUIRY VPD 0x80 command to /dev/sg2 Failed\n"), std::string::npos);
  EXPECT_EQ(r.err,
            "get_sg_fd: Permission denied\n"
            "send_io: Input/output error\n");
  EXPECT_EQ(listing_lines(r.out).size(), 2u);
  EXPECT_EQ(r.code, 66);
  // The skipped drive's handle was closed before the next drive was opened.
  int open_now = 0;
  for (const sim_command& c : r.log) {
    if (c.event == "open" && c.raw.value("result", -1) >= 0) ++open_now;
    if (c.event == "close") --open_now;
    EXPECT_LE(open_now, 1) << c.raw.dump();
  }
}

TEST(Listing, ExitCodeStopsAt255) {
  std::vector<json> drives;
  for (int i = 0; i < 200; ++i) drives.push_back(sata_drive("/dev/sg" + std::to_string(i), kSata));
  const ucp_run r = run_ucodepush(sim_fixture(drives), {"-i"});
  EXPECT_EQ(listing_lines(r.out).size(), 200u);
  EXPECT_EQ(r.code, 255);
}

TEST(Listing, BelowTheCapUnchanged) {
  std::vector<json> drives;
  for (int i = 0; i < 191; ++i) drives.push_back(sata_drive("/dev/sg" + std::to_string(i), kSata));
  EXPECT_EQ(run_ucodepush(sim_fixture(drives), {"-i"}).code, 255);
  drives.pop_back();
  EXPECT_EQ(run_ucodepush(sim_fixture(drives), {"-i"}).code, 254);
}

}  // namespace
