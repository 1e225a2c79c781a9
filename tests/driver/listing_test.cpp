// Identification and the listing line: which commands go to each kind of
// drive, how each kind is classed, what each column shows, and the count
// behind exit code 64 + N.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "expected_text.h"
#include "support/harness.h"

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
  const std::vector<std::uint8_t> cdb = {0xA1,
                                         0x08,
                                         0x2A,
                                         marked ? UCODEPUSH_VENDOR_FEATURE : std::uint8_t{0x00},
                                         0x01,
                                         UCODEPUSH_VENDOR_SIGNATURE[0],
                                         UCODEPUSH_VENDOR_SIGNATURE[1],
                                         UCODEPUSH_VENDOR_SIGNATURE[2],
                                         0x40,
                                         0xEC,
                                         0x00,
                                         0x00};
  return hex_bytes(cdb);
}

// A SAS drive.
json sas_drive(const std::string& path) {
  json d = sim_scsi_drive(path);
  d["inquiry"] = {{"vendor", "SEAGATE"}, {"product", "ST4000NM0025"}, {"revision", "N004"}};
  d["serial"] = "ZC1234567890ABCD";
  return d;
}

// A SATA drive behind a libata-like SAT layer (vendor "ATA").
json sata_drive(const std::string& path) {
  json d = sim_ata_drive(path);
  d["identify"] = {
      {"model", "KV-ST2000DM001"}, {"serial", "W1E2ABCD"}, {"firmware", "CC43"}, {"trusted", true}};
  return d;
}

// A SATA drive behind a translation layer that reports its own vendor.
json bridged_drive(const std::string& path) {
  json d = sim_ata_drive(path);
  d["inquiry"] = {{"vendor", "CORVANE"}, {"product", "SATBRIDGE-X"}, {"revision", "B001"}};
  d["serial"] = "BRIDGESN01";
  d["identify"] = {
      {"model", "KV4000-LT"}, {"serial", "S3XYZ"}, {"firmware", "KF02"}, {"trusted", false}};
  return d;
}

// A marked drive with a long firmware revision.
json marked_drive(const std::string& path) {
  json d = sim_ata_drive(path);
  d["identify"] = {{"model", "KV12-MARKED"},
                   {"serial", "MK0001"},
                   {"firmware", "KM01"},
                   {"trusted", true},
                   {"marker", true}};
  d["vendor_form"] = "long";
  d["long_revision"] = "1.2.3.4.5";
  d["suffix"] = "ABCD";
  return d;
}

json machine() {
  return sim_fixture({sas_drive("/dev/sg0"), sata_drive("/dev/sg1"), bridged_drive("/dev/sg2"),
                      marked_drive("/dev/sg3")});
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
  EXPECT_EQ(r.cdbs("/dev/sg0"),
            (std::vector<std::string>{kInquiry, kSerialPage, kIdentify16, kIdentify12}));
  // ATA behind libata: IDENTIFY(16) works, then the model and the two
  // firmware-revision commands; an unmarked drive gets FEATURES 0.
  const std::vector<std::string> ata = {kInquiry,    kSerialPage, kIdentify16,
                                        kIdentifyCk, kIdentifyCk, vendor_identify(false)};
  EXPECT_EQ(r.cdbs("/dev/sg1"), ata);
  EXPECT_EQ(r.cdbs("/dev/sg2"), ata);
  // A marked drive gets the vendor feature code.
  EXPECT_EQ(r.cdbs("/dev/sg3"),
            (std::vector<std::string>{kInquiry, kSerialPage, kIdentify16, kIdentifyCk, kIdentifyCk,
                                      vendor_identify(true)}));
  for (const sim_command& c : r.commands("/dev/sg1")) {
    EXPECT_EQ(c.timeout, 5000u) << c.cdb_hex;
    EXPECT_EQ(c.dir, "from_dev") << c.cdb_hex;
  }
}

TEST(Identification, FallsBackToTwelveByteForm) {
  json d = sata_drive("/dev/sg0");
  d["sat"] = {{"pt16", false}, {"pt12", true}};
  const ucp_run r = run_ucodepush(sim_fixture({d}), {"-i"});
  EXPECT_EQ(r.cdbs("/dev/sg0"),
            (std::vector<std::string>{kInquiry, kSerialPage, kIdentify16, kIdentify12, kIdentifyCk,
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

json with(json d, const json& patch) {
  d.merge_patch(patch);
  return d;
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
            with(sas_drive("/dev/sg0"),
                 {{"inquiry", {{"vendor", "ATA"}, {"product", "KV SATA OLD"}}}}),
            "ATA       /dev/sg0 MN: KV SATA OLD             SN: ZC123456             FW: N004", 65},
        // Only three bytes are compared: ATAPI counts as ATA.
        class_case{
            "AtapiVendorIsAta", with(sata_drive("/dev/sg0"), {{"inquiry", {{"vendor", "ATAPI"}}}}),
            "ATAPI     /dev/sg0 MN: KV-ST2000DM001          SN: W1E2ABCD             FW: CC43", 65},
        class_case{
            "SerialPageLengthZero", with(sas_drive("/dev/sg0"), {{"serial_length", 0}}),
            "SEAGATE   /dev/sg0 MN: ST4000NM0025            SN:                      FW: N004", 64},
        class_case{
            "SerialPageOver20",
            with(bridged_drive("/dev/sg0"), {{"serial", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}),
            "CORVANE   /dev/sg0 MN: SATBRIDGE-X             SN: ABCDEFGHIJKLMNOPQRST FW: B001", 65},
        // Model merely containing KV is counted.
        class_case{
            "KvInsideModelCounted",
            with(sata_drive("/dev/sg0"), {{"identify", {{"model", "XXKV99"}}}}),
            "ATA       /dev/sg0 MN: XXKV99                  SN: W1E2ABCD             FW: CC43",
            65}),
    [](const ::testing::TestParamInfo<class_case>& p) { return std::string(p.param.name); });

TEST(Listing, FailedDriveIsSkippedAndRunGoesOn) {
  json bad = sas_drive("/dev/sg1");
  bad["open_errno"] = "EACCES";
  json no_serial = sas_drive("/dev/sg2");
  no_serial["faults"] = json::array({{{"nth", 2}, {"ioctl_errno", "EIO"}}});
  const ucp_run r = run_ucodepush(
      sim_fixture({sata_drive("/dev/sg0"), bad, no_serial, marked_drive("/dev/sg3")}), {"-i"});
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
  for (int i = 0; i < 200; ++i) drives.push_back(sata_drive("/dev/sg" + std::to_string(i)));
  const ucp_run r = run_ucodepush(sim_fixture(drives), {"-i"});
  EXPECT_EQ(listing_lines(r.out).size(), 200u);
  EXPECT_EQ(r.code, 255);
}

TEST(Listing, BelowTheCapUnchanged) {
  std::vector<json> drives;
  for (int i = 0; i < 191; ++i) drives.push_back(sata_drive("/dev/sg" + std::to_string(i)));
  EXPECT_EQ(run_ucodepush(sim_fixture(drives), {"-i"}).code, 255);
  drives.pop_back();
  EXPECT_EQ(run_ucodepush(sim_fixture(drives), {"-i"}).code, 254);
}

}  // namespace
