// DOWNLOAD MICROCODE through ATA PASS-THROUGH(12) against the drive
// simulator: the plan byte for byte, the progress line and failure report,
// the kernels' ways of saying that a command was refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ata/ata.h"
#include "sg/sg.h"
#include "support/ata_disk.h"
#include "support/capture.h"
#include "support/download_plan.h"
#include "support/image.h"
#include "support/sim_inprocess.h"

namespace {

using sim_inprocess::json;
using sim_inprocess::load;
using sim_inprocess::take_sg_io;

constexpr std::uint32_t MiB = 1024 * 1024;

// One row of CASES. A row names only what differs from the defaults: subcommand 3, segments of 64
// blocks and 98304 bytes, which is 192 blocks or three full transfers of 64 * 512 = 32768 bytes.
struct dl_case {
  const char* name;
  std::uint8_t mode = 3;
  std::uint16_t segment_blocks = 64;
  std::uint32_t len = 98304;
  // Pasted into the drive's JSON object, so it must be a list of complete keys, with commas
  // between them but none at either end.
  std::string drive{};  // extra keys of the ATA drive
  int rc = 0;
  // Expected CDBs in sending order. A transfer that fails is listed too, since it was sent; those
  // after it are not, because the first failure ends the plan.
  std::vector<std::string> cdbs{};
  std::vector<unsigned> lens{};  // bytes of each transfer
  // Expected progress line: " . " for an accepted full transfer, " : " for an accepted remainder,
  // and " !" at the end even after a failure. A failed transfer prints the register report in
  // place of its mark.
  std::string out{};
  std::string err{};
  // Set in the rows that expect success; the rows with rc -1 leave it false, since their image did
  // not go through whole.
  bool drive_has_image = false;  // the drive received exactly the image
};

// The key that tells the simulator which image size to take; accept(99840) gives "accept":
// [{"size": 99840}]. There is no comma at the end, so a row that adds more keys starts them with
// ", ".
std::string accept(std::uint32_t size) {
  return R"("accept": [{"size": )" + std::to_string(size) + "}]";
}

// Every DOWNLOAD MICROCODE answered GOOD, without the drive's checks: the
// plan alone.
const std::string ALL_GOOD =
    R"("faults": [{"ata_command": "0x92", "count": 0, "status": 0, "resid": 0}])";

// For an ioctl that itself fails. Both messages belong to one command: the row that uses this
// lists the failed CDB once, so a second line does not mean a second send.
const std::string EIO_TWICE = "send_io: Input/output error\nsend_io: Input/output error\n";
// For a command that was carried to the drive or its SAT layer and came back refused or with an
// error status.
const std::string EIO_ONCE = "send_io: Input/output error\n";

// 98304 bytes, 64 blocks: three full transfers at 0, 64, 128.
const std::vector<std::string> THREE = {"a1 0a 26 03 40 00 00 00 40 92 00 00",
                                        "a1 0a 26 03 40 00 40 00 40 92 00 00",
                                        "a1 0a 26 03 40 00 80 00 40 92 00 00"};

// A drive that aborts the download, with `style` choosing how the refusal is reported. The same
// abort gives registers 0x4, 0x40, 0x51 in three of the styles used below, but all zeros with
// libata-6.1, whose answer brings none to print.
std::string abort_drive(const char* style) {
  return std::string(R"("sat": {"style": ")") + style + R"("}, "abort_download": true)";
}

// The rows use THREE, EIO_ONCE and EIO_TWICE, which are built at run time in order of definition,
// so those must stay above this table. Designated initializers must also follow the field order of
// dl_case.
const dl_case CASES[] = {
    {.name = "segmented_with_remainder",
     .len = 99840,
     .drive = accept(99840),
     .cdbs = {"a1 0a 26 03 40 00 00 00 40 92 00 00", "a1 0a 26 03 40 00 40 00 40 92 00 00",
              "a1 0a 26 03 40 00 80 00 40 92 00 00", "a1 0a 26 03 03 00 c0 00 40 92 00 00"},
     .lens = {32768, 32768, 32768, 1536},
     .out = " .  .  .  :  !\n",
     .drive_has_image = true},
    {.name = "unsegmented_3MiB",
     .segment_blocks = 0,
     .len = 3 * MiB,
     .drive = accept(3 * MiB),
     .cdbs = {"a1 0a 26 03 00 18 00 00 40 92 00 00"},
     .lens = {3 * MiB},
     .out = " .  !\n",
     .drive_has_image = true},
    // Subcommand 7 carries the whole image in one command with its real
    // block count (2048 = 0x0800), never a count of 0.
    {.name = "mode7_whole_image",
     .mode = 7,
     .segment_blocks = 0,
     .len = MiB,
     .drive = accept(MiB),
     .cdbs = {"a1 0a 26 07 00 08 00 00 40 92 00 00"},
     .lens = {MiB},
     .out = " .  !\n",
     .drive_has_image = true},
    // Segments mean nothing to subcommand 7: each piece would replace the
    // one before. The image still goes whole.
    {.name = "mode7_ignores_segments",
     .mode = 7,
     .len = 65536,
     .drive = accept(65536),
     .cdbs = {"a1 0a 26 07 80 00 00 00 40 92 00 00"},
     .lens = {65536},
     .out = " .  !\n",
     .drive_has_image = true},
    {.name = "deferred_0e",
     .mode = 0x0E,
     .len = 65536,
     .drive = accept(65536),
     .cdbs = {"a1 0a 26 0e 40 00 00 00 40 92 00 00", "a1 0a 26 0e 40 00 40 00 40 92 00 00"},
     .lens = {32768, 32768},
     .out = " .  .  !\n",
     .drive_has_image = true},
    {.name = "linux_6_10_fixed_success_answers",
     .drive = accept(98304) + R"(, "sat": {"style": "libata-6.10"})",
     .cdbs = THREE,
     .lens = {32768, 32768, 32768},
     .out = " .  .  .  !\n",
     .drive_has_image = true},
    {.name = "abort_on_second_of_three",
     .drive =
         accept(98304) + R"(, "sat": {"style": "sat-descriptor"}, "faults": [{"ata_command": "0x92",
        "occurrence": 2, "ata_error": 4, "ata_status": "0x51"}])",
     .rc = -1,
     .cdbs = {THREE[0], THREE[1]},
     .lens = {32768, 32768},
     .out = " . \nATA Ret: Err 0x4, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    {.name = "abort_linux_6_1_fixed",
     .drive = abort_drive("libata-6.1"),
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n",
     .err = EIO_ONCE},
    {.name = "abort_linux_new_fixed_valid",
     .drive = abort_drive("libata-new"),
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x4, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    {.name = "abort_linux_6_10",
     .drive = abort_drive("libata-6.10"),
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x4, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    {.name = "abort_descriptor",
     .drive = abort_drive("sat-descriptor"),
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x4, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    // A success answer with registers first, then a refusal without any: the
    // report must not show the first transfer's registers.
    {.name = "stale_registers_cleared",
     .drive =
         accept(98304) + R"(, "sat": {"style": "libata-6.1"}, "faults": [{"ata_command": "0x92",
        "occurrence": 2, "ata_error": 4}])",
     .rc = -1,
     .cdbs = {THREE[0], THREE[1]},
     .lens = {32768, 32768},
     .out = " . \nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n",
     .err = EIO_ONCE},
    // RECOVERED ERROR with an ATA Status Return descriptor whose STATUS has
    // ERR, then DF, set while ERROR is 0.
    {.name = "status_err_without_error_register",
     .drive = accept(98304) + R"(, "faults": [{"ata_command": "0x92", "sense": {"raw":
        "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 01 00 00 00 00 00 00 40 51"}}])",
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x0, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    {.name = "device_fault",
     .drive =
         accept(98304) + R"(, "faults": [{"ata_command": "0x92", "occurrence": 3, "sense": {"raw":
        "72 01 00 1d 00 00 00 0e 09 0c 00 00 00 01 00 00 00 00 00 00 40 70"}}])",
     .rc = -1,
     .cdbs = THREE,
     .lens = {32768, 32768, 32768},
     .out = " .  . \nATA Ret: Err 0x0, Dev 0x40, Status 0x70\n !\n",
     .err = EIO_ONCE},
    {.name = "sat_layer_refuses_pass_through",
     .drive = R"("faults": [{"opcode": "0xa1", "sense": {"key": 5, "asc": "0x20"}}])",
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n",
     .err = EIO_ONCE},
    {.name = "failure_on_remainder",
     .len = 99840,
     .drive = accept(99840) + R"(, "sat": {"style": "sat-descriptor"},
        "faults": [{"ata_command": "0x92", "occurrence": 4, "ata_error": 4}])",
     .rc = -1,
     .cdbs = {"a1 0a 26 03 40 00 00 00 40 92 00 00", "a1 0a 26 03 40 00 40 00 40 92 00 00",
              "a1 0a 26 03 40 00 80 00 40 92 00 00", "a1 0a 26 03 03 00 c0 00 40 92 00 00"},
     .lens = {32768, 32768, 32768, 1536},
     .out = " .  .  . \nATA Ret: Err 0x4, Dev 0x40, Status 0x51\n !\n",
     .err = EIO_ONCE},
    {.name = "ioctl_fails_on_second",
     .drive = accept(98304) +
              R"(, "faults": [{"opcode": "0xa1", "occurrence": 2, "ioctl_errno": "EIO"}])",
     .rc = -1,
     .cdbs = {THREE[0], THREE[1]},
     .lens = {32768, 32768},
     .out = " . \nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n",
     .err = EIO_TWICE},
    {.name = "host_time_out_on_first",
     .drive = accept(98304) + R"(, "faults": [{"opcode": "0xa1", "host_status": 3}])",
     .rc = -1,
     .cdbs = {THREE[0]},
     .lens = {32768},
     .out = "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n !\n",
     .err = "send_io: Connection timed out\nsend_io: Connection timed out\n"},
};

// GoogleTest finds this by the namespace of dl_case, so it must stay beside the type. Without it a
// failing row would be shown as a dump of the object's bytes.
void PrintTo(const dl_case& c, std::ostream* os) {
  *os << c.name;
}

// Runs each row of CASES through send_ata_download on a simulated drive. The row supplies both the
// drive's behaviour and the expected result, so a new scenario needs a new row and no new test
// code.
class AtaDownloadPlan : public ::testing::TestWithParam<dl_case> {};

TEST_P(AtaDownloadPlan, CdbsMarksAndOutcome) {
  const dl_case& c = GetParam();
  const std::vector<json> log = run_download_plan(
      "ata", c.drive, c.len,
      [&](int fd, const std::uint8_t* image) {
        return send_ata_download(test_disk(fd), c.mode, c.segment_blocks, image, c.len);
      },
      {c.rc, c.cdbs, c.out, c.err, c.drive_has_image});
  std::vector<unsigned> lens;
  lens.reserve(log.size());
  for (const json& j : log) lens.push_back(j.value("len", 0u));
  EXPECT_EQ(lens, c.lens);
}

INSTANTIATE_TEST_SUITE_P(Table, AtaDownloadPlan, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<dl_case>& i) {
                           // The row name becomes part of the test name, so names must be unique
                           // and hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

// Plans whose fields cannot be expressed are refused before anything is
// sent, without a progress line.
TEST(AtaDownloadRefusals, NothingSentNoProgressLine) {
  const struct {
    const char* name;
    std::uint8_t mode;
    std::uint16_t segment_blocks;
    std::uint32_t len;
    bool null_image;
    std::string out;
  } cases[] = {
      {"length_0", 3, 64, 0, false, "ERROR: Data Length to ATA PASSTHROUGH function cannot be 0\n"},
      {"length_0_mode7", 7, 0, 0, false,
       "ERROR: Data Length to ATA PASSTHROUGH function cannot be 0\n"},
      {"null_image", 3, 64, 4096, true, "send_ata_download: no image to send\n"},
      // The SAT layer would move 195 blocks and drop the last 160 bytes.
      {"not_whole_blocks", 3, 64, 100000, false,
       "send_ata_download: image of 100000 bytes is not a whole number of 512-byte blocks, "
       "which DOWNLOAD MICROCODE cannot carry\n"},
      {"whole_image_over_8MiB", 7, 0, 10 * MiB, false,
       "send_ata_download: image of 10485760 bytes is larger than one whole-image transfer of "
       "8 MiB\n"},
      // Five 8 MiB pieces would need offset 65536 for the last block.
      {"unsegmented_past_offset_65535", 3, 0, 32 * MiB + 512, false,
       "send_ata_download: image of 33554944 bytes needs block offsets beyond 65535, which "
       "DOWNLOAD MICROCODE cannot carry\n"},
      // 258 full segments of 255 blocks end at offset 65535; one block more
      // needs 65790.
      {"segmented_past_offset_65535", 3, 255, 258u * 255u * 512u + 512, false,
       "send_ata_download: image of 33684992 bytes needs block offsets beyond 65535, which "
       "DOWNLOAD MICROCODE cannot carry\n"},
  };
  ASSERT_TRUE(load(R"({"drives": [{"path": "/dev/sg0", "kind": "ata"}]})"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_inprocess::take_log();
    const std::vector<std::uint8_t> img = test_image(c.len);
    int rc = 0;
    const auto out = test_capture::capture([&] {
      rc = send_ata_download(test_disk(fd), c.mode, c.segment_blocks,
                             c.null_image ? nullptr : img.data(), c.len);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(take_sg_io().empty());
  }
  release_sg_fd(fd);
}

// The largest plan that still fits: its last transfer starts at block 65535.
TEST(AtaDownloadRefusals, LastOffset65535IsSent) {
  ASSERT_TRUE(load(R"({"drives": [{"path": "/dev/sg0", "kind": "ata", )" + ALL_GOOD + "}]}"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  sim_inprocess::take_log();
  const std::uint32_t len = 258u * 255u * 512u;
  const std::vector<std::uint8_t> img = test_image(len);
  int rc = 0;
  const auto out = test_capture::capture(
      [&] { rc = send_ata_download(test_disk(fd), 3, 255, img.data(), len); });
  release_sg_fd(fd);
  EXPECT_EQ(rc, 0);
  const std::vector<json> log = take_sg_io();
  ASSERT_EQ(log.size(), 258u);
  EXPECT_EQ(log.back().value("cdb", ""), "a1 0a 26 03 ff 00 ff ff 40 92 00 00");
  std::string marks;
  for (int i = 0; i < 258; ++i) marks += " . ";
  EXPECT_EQ(out.out, marks + " !\n");
}

}  // namespace
