// IDENTIFY DEVICE, the model number and the full firmware revision against
// the drive simulator's SAT layer: the CDBs byte for byte and the texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "build_config.h"
#include "sg/sg.h"
#include "support/ata_disk.h"
#include "support/capture.h"
#include "support/harness.h"
#include "support/hex.h"
#include "support/sim_inprocess.h"
#include "support/vendor_form.h"

namespace {

using sim_inprocess::json;
using sim_inprocess::load;
using sim_inprocess::take_sg_io;

// ATA PASS-THROUGH(16): the sector count of 1 is in byte 6 and the IDENTIFY DEVICE command, 0xec,
// in byte 14.
const char* IDENTIFY16 = "85 08 0e 00 00 00 01 00 00 00 00 00 00 00 ec 00";
const char* IDENTIFY12 = "a1 08 0a 00 01 00 00 00 40 ec 00 00";
// Differs from IDENTIFY12 only in byte 2: 0x2a is 0x0a with bit 5, CK_COND, added, which asks the
// SAT layer to return the ATA registers. get_full_mn_sz and the first command of get_full_fw use
// this form, ata_identify the one without the bit.
const char* IDENTIFY12_CK = "a1 08 2a 00 01 00 00 00 40 ec 00 00";

// The vendor form: signature in LBA LOW/MID/HIGH, FEATURES as given.
std::string vendor_cdb(std::uint8_t features) {
  // Gives the CDB as text in the log's format, so the two can be compared directly.
  return hex_bytes(vendor_identify_cdb(features));
}

// Holds the one open simulated drive of a test. A test may call open_drive repeatedly to go
// through several drives; each call replaces the last, and TearDown releases the one left.
class AtaSim : public ::testing::Test {
 protected:
  int fd = -1;

  // A failed ASSERT in here returns from this function only; the calling test carries on with
  // whatever fd holds.
  void open_drive(const std::string& drive_json) {
    if (fd >= 0) release_sg_fd(fd);
    // Reset first, so that if load fails TearDown does not release the old descriptor a second
    // time.
    fd = -1;
    ASSERT_TRUE(load(R"({"drives": [)" + drive_json + "]}"));
    fd = get_sg_fd("/dev/sg0");
    ASSERT_GE(fd, 0);
    // Starts the test with an empty log, so that exact command counts can be expected.
    sim_inprocess::take_log();
  }
  void TearDown() override {
    if (fd >= 0) release_sg_fd(fd);
  }
};

// Adds the comma only when there are extra keys, since ata_drive("") must still be valid JSON.
std::string ata_drive(const std::string& extra) {
  return R"({"path": "/dev/sg0", "kind": "ata")" + (extra.empty() ? "" : ", " + extra) + "}";
}

// ---- ata_identify -----------------------------------------------------------

TEST_F(AtaSim, IdentifyVariantsSendTheirCdbs) {
  open_drive(ata_drive(R"("identify": {"model": "KV2000 SIMULATED"})"));
  const struct {
    int variant;
    const char* cdb;
  } cases[] = {{2, IDENTIFY16}, {0, IDENTIFY16}, {1, IDENTIFY12}, {3, IDENTIFY12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    std::uint8_t buf[ATA_IDENTIFY_LEN];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(ata_identify(test_disk(fd), buf, c.variant), 0);
    const std::vector<json> log = take_sg_io();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("cdb", ""), c.cdb);
    EXPECT_EQ(log[0].value("dir", ""), "from_dev");
    EXPECT_EQ(log[0].value("len", 0), 512);
    EXPECT_EQ(log[0].value("timeout", 0), 5000);
    char model[41];
    ASSERT_EQ(model_from_identify(buf, model, sizeof model, nullptr), 16);
    EXPECT_EQ(std::string(model), "KV2000 SIMULATED");
  }
}

TEST_F(AtaSim, IdentifyFailures) {
  const struct {
    const char* name;
    std::string drive;
    int variant;
    std::string err;
  } cases[] = {
      {"no_pass_through_16", ata_drive(R"("sat": {"pt16": false})"), 2, ""},
      {"no_pass_through_12", ata_drive(R"("sat": {"pt12": false})"), 1, ""},
      {"scsi_drive", R"({"path": "/dev/sg0", "kind": "scsi", "accept": []})", 2, ""},
      {"transport_fails", ata_drive(R"("faults": [{"opcode": "0x85", "ioctl_errno": "EIO"}])"), 2,
       "send_io: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_drive(c.drive);
    std::uint8_t buf[ATA_IDENTIFY_LEN];
    std::memset(buf, 0xAA, sizeof buf);
    int rc = 0;
    const auto out =
        test_capture::capture([&] { rc = ata_identify(test_disk(fd), buf, c.variant); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(take_sg_io().size(), 1u);
    // Cleared before the command; the drive's refusal transferred nothing.
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 512), std::vector<std::uint8_t>(512, 0));
  }
  EXPECT_EQ(ata_identify(test_disk(fd), nullptr, 2), -1);
  EXPECT_TRUE(take_sg_io().empty());
}

// ---- get_full_mn_sz ---------------------------------------------------------

TEST_F(AtaSim, ModelNumberAndCapacity) {
  const struct {
    const char* name;
    std::string identify;
    const char* model;
    std::uint64_t capacity;
  } cases[] = {
      {"lba48", R"("model": "  KV2000 SIMULATED", "lba48": true, "sectors48": 3907029168,
                   "sectors28": 268435455)",
       "KV2000 SIMULATED", 3907029168ull},
      {"lba28", R"("model": "SMALL DISK", "lba48": false, "sectors48": 3907029168,
                   "sectors28": 1000000)",
       "SMALL DISK", 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_drive(ata_drive(R"("identify": {)" + c.identify + "}"));
    char model[41];
    std::memset(model, 'Z', sizeof model);
    std::uint64_t cap = 0;
    EXPECT_EQ(get_full_mn_sz(test_disk(fd), model, sizeof model, DRIVE_ATA, &cap),
              static_cast<int>(std::strlen(c.model)));
    EXPECT_EQ(std::string(model), c.model);
    EXPECT_EQ(cap, c.capacity);
    EXPECT_TRUE(cdbs_are(sim_inprocess::cdbs_of(take_sg_io()), {IDENTIFY12_CK}));
  }
}

TEST_F(AtaSim, ModelNumberFailures) {
  char model[41];
  std::uint64_t cap = 77;

  open_drive(ata_drive(""));
  std::memset(model, 'Z', sizeof model);
  EXPECT_EQ(get_full_mn_sz(test_disk(fd), model, sizeof model, DRIVE_SCSI, &cap), -1);
  EXPECT_EQ(std::string(model, sizeof model), std::string(41, 'Z'));
  EXPECT_TRUE(take_sg_io().empty());

  open_drive(ata_drive(R"("faults": [{"opcode": "0xa1", "ioctl_errno": "EIO"}])"));
  int rc = 0;
  const auto out = test_capture::capture(
      [&] { rc = get_full_mn_sz(test_disk(fd), model, sizeof model, DRIVE_ATA, &cap); });
  EXPECT_LT(rc, 0);
  EXPECT_EQ(out.err, "send_io: Input/output error\n");
  EXPECT_EQ(std::string(model, sizeof model), std::string(41, '\0'));
  EXPECT_EQ(cap, 77u);

  // Answers that bring no IDENTIFY data fail the function: a layer without
  // the 12-byte form (ILLEGAL REQUEST), an ATA abort, GOOD with nothing
  // transferred (resid the whole length). The text stays empty and the
  // capacity unwritten.
  for (const char* drive :
       {R"("sat": {"pt12": false})", R"("faults": [{"opcode": "0xa1", "status": 0}])",
        R"("faults": [{"opcode": "0xa1", "ata_error": 4}])"}) {
    SCOPED_TRACE(drive);
    open_drive(ata_drive(drive));
    std::memset(model, 'Z', sizeof model);
    EXPECT_EQ(get_full_mn_sz(test_disk(fd), model, sizeof model, DRIVE_ATA_VENDOR, &cap), -1);
    EXPECT_EQ(std::string(model, sizeof model), std::string(41, '\0'));
    EXPECT_EQ(cap, 77u);
  }
}

// ---- get_full_fw ------------------------------------------------------------

struct fw_case {
  const char* name;
  std::string drive;
  // Length of the text, without its terminator.
  int rc;
  std::string text;  // the bytes placed
  std::vector<std::string> cdbs;
};

TEST_F(AtaSim, FullFirmwareRevision) {
  const fw_case cases[] = {
      {"marked_long_form",
       ata_drive(R"("identify": {"marker": true}, "vendor_form": "long",
                    "long_revision": "1.2.3.4.5", "suffix": "ABCD")"),
       12,
       "1.2.3.4.ABCD",
       {IDENTIFY12_CK, vendor_cdb(UCODEPUSH_VENDOR_FEATURE)}},
      {"marked_blank_suffix",
       ata_drive(R"("identify": {"marker": true}, "vendor_form": "long",
                    "long_revision": "KV 01.02", "suffix": "    ")"),
       7,
       "KV01.02",
       {IDENTIFY12_CK, vendor_cdb(UCODEPUSH_VENDOR_FEATURE)}},
      {"unmarked_ignores_vendor_form",
       ata_drive(R"("identify": {"firmware": "KV 0102"}, "vendor_form": "ignore")"),
       6,
       "KV0102",
       {IDENTIFY12_CK, vendor_cdb(0)}},
      {"unmarked_other_answer",
       ata_drive(R"("vendor_form": "other", "other_text": "  LONG FW 7.1")"),
       9,
       "LONGFW7.1",
       {IDENTIFY12_CK, vendor_cdb(0)}},
  };
  for (const fw_case& c : cases) {
    SCOPED_TRACE(c.name);
    open_drive(c.drive);
    char fw[47];
    std::memset(fw, 'Z', sizeof fw);
    int rc = 0;
    const auto out =
        test_capture::capture([&] { rc = get_full_fw(test_disk(fd), fw, sizeof fw, DRIVE_ATA); });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    ASSERT_EQ(rc, c.rc);
    EXPECT_EQ(std::string(fw, static_cast<std::size_t>(rc)), c.text);
    EXPECT_EQ(fw[rc], '\0');
    EXPECT_TRUE(cdbs_are(sim_inprocess::cdbs_of(take_sg_io()), c.cdbs));
  }
}

TEST_F(AtaSim, FullFirmwareRevisionFailures) {
  const struct {
    const char* name;
    std::string faults;
    drive_type type;
    std::size_t commands;
    char fill;  // what pdata holds afterwards
  } cases[] = {
      {"scsi_type_sends_nothing", "[]", DRIVE_SCSI, 0, 'Z'},
      {"first_command_fails", R"([{"nth": 1, "ioctl_errno": "EIO"}])", DRIVE_ATA, 1, 'Z'},
      {"second_command_fails", R"([{"nth": 2, "host_status": 3}])", DRIVE_ATA, 2, '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_drive(ata_drive(R"("faults": )" + c.faults));
    char fw[47];
    std::memset(fw, 'Z', sizeof fw);
    int rc = 0;
    test_capture::capture([&] { rc = get_full_fw(test_disk(fd), fw, sizeof fw, c.type); });
    EXPECT_LT(rc, 0);
    EXPECT_EQ(std::string(fw, sizeof fw), std::string(sizeof fw, c.fill));
    EXPECT_EQ(take_sg_io().size(), c.commands);
  }
}

}  // namespace
