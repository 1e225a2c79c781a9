// WRITE BUFFER downloads against the drive simulator: every CDB byte of the
// plan, the progress line and the messages, what the drive ended up with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sg/sg.h"
#include "support/capture.h"
#include "support/download_plan.h"
#include "support/image.h"
#include "support/sim_inprocess.h"

namespace {

using sim_inprocess::json;
using sim_inprocess::load;
using sim_inprocess::take_sg_io;

constexpr std::uint32_t MiB = 1024 * 1024;

// A row left at its defaults is 100000 bytes in mode 7 with segments of 64 blocks of 512 bytes:
// three pieces of 32768 and a last one of 1696 (0x06a0).
struct wb_case {
  const char* name;
  std::uint8_t mode = 7;
  std::uint8_t segment_blocks = 64;
  std::uint32_t len = 100000;
  std::string drive{};  // extra keys of the drive
  int rc = 0;
  // The full ordered list, resends included; a failing row ends with the last CDB that was sent.
  std::vector<std::string> cdbs{};
  std::string out{};
  std::string err{};
  bool drive_has_image = false;  // the drive received exactly the image
};

// Every WRITE BUFFER answered GOOD without the drive's image checks: the
// plan alone.
const char* ALL_GOOD =
    R"("accept": [], "faults": [{"opcode": "0x3b", "count": 0, "status": 0, "resid": 0}])";

// Gives a member without a closing comma or brace, so rows can append faults to it. With no crc32
// the drive takes any content of that size.
std::string accept(std::uint32_t size) {
  return R"("accept": [{"size": )" + std::to_string(size) + "}]";
}

// Opens with a comma because it follows accept(). It must stay above CASES: both are initialised
// at run time, in the order they are written, and a row using it earlier would read an unbuilt
// string. With no count the fault answers once, so the resend goes through.
const std::string UA_2ND = R"(, "faults": [{"opcode": "0x3b", "occurrence": 2,
                                  "unit_attention": {"asc": "0x29", "ascq": 0}}])";

// A CDB here is the operation code, the mode, the buffer ID, three bytes of offset, three of
// length and a control byte, high byte first. In the first row the fourth transfer starts at
// 0x018000 (98304) and carries 0x0006a0 (1696) bytes. In the output " . " is a full piece, " : " a
// short last one, " * " a resend after a unit attention and " !" the end, printed on failure too.
// A resent piece gets its usual mark after the star once it succeeds.
const wb_case CASES[] = {
    {.name = "mode7_100000",
     .drive = accept(100000),
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     .out = " .  .  .  :  !\n",
     .drive_has_image = true},
    {.name = "mode5_1MiB",
     .mode = 5,
     .segment_blocks = 0,
     .len = MiB,
     .drive = accept(MiB),
     .cdbs = {"3b 05 00 00 00 00 10 00 00 00"},
     .out = " .  !\n",
     .drive_has_image = true},
    {.name = "mode5_8MiB_in_one_command",
     .mode = 5,
     .segment_blocks = 0,
     .len = 8 * MiB,
     .drive = ALL_GOOD,
     .cdbs = {"3b 05 00 00 00 00 80 00 00 00"},
     .out = " .  !\n"},
    // Modes with offsets other than 6 and 7 go in pieces of 8 MiB.
    {.name = "mode0e_8MiB_plus_1",
     .mode = 0x0E,
     .segment_blocks = 0,
     .len = 8 * MiB + 1,
     .drive = ALL_GOOD,
     .cdbs = {"3b 0e 00 00 00 00 80 00 00 00", "3b 0e 00 80 00 00 00 00 01 00"},
     .out = " .  :  !\n"},
    {.name = "mode0e_16MiB_last_offset_fits",
     .mode = 0x0E,
     .segment_blocks = 0,
     .len = 16 * MiB,
     .drive = ALL_GOOD,
     .cdbs = {"3b 0e 00 00 00 00 80 00 00 00", "3b 0e 00 80 00 00 80 00 00 00"},
     .out = " .  .  !\n"},
    {.name = "mode7_whole_multiple",
     .len = 65536,
     .drive = accept(65536),
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00"},
     .out = " .  .  !\n",
     .drive_has_image = true},
    {.name = "mode7_shorter_than_segment",
     .len = 1000,
     .drive = accept(1000),
     .cdbs = {"3b 07 00 00 00 00 00 03 e8 00"},
     .out = " :  !\n",
     .drive_has_image = true},
    {.name = "mode6_one_block_segments",
     .mode = 6,
     .segment_blocks = 1,
     .len = 1280,
     .drive = accept(1280),
     .cdbs = {"3b 06 00 00 00 00 00 02 00 00", "3b 06 00 00 02 00 00 02 00 00",
              "3b 06 00 00 04 00 00 01 00 00"},
     .out = " .  .  :  !\n",
     .drive_has_image = true},
    {.name = "ua_on_second_of_three_resent",
     .len = 98304,
     .drive = accept(98304) + UA_2ND,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 00 80 00 00 80 00 00", "3b 07 00 01 00 00 00 80 00 00"},
     .out = " . sense_key=0x06\nIgnoring unit attention\n *  .  .  !\n",
     .drive_has_image = true},
    {.name = "ua_twice_on_one_transfer_fails",
     .len = 98304,
     .drive = accept(98304) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 2, "count": 2,
                                      "unit_attention": {"asc": "0x29", "ascq": 0}}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 00 80 00 00 80 00 00"},
     .out = " . sense_key=0x06\nIgnoring unit attention\n * sense_key=0x06\n !\n"},
    {.name = "ua_on_last_partial_resent",
     .drive = accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4,
                                       "unit_attention": {"asc": "0x29", "ascq": 0}}])",
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00",
              "3b 07 00 01 80 00 00 06 a0 00"},
     .out = " .  .  . sense_key=0x06\nIgnoring unit attention\n *  :  !\n",
     .drive_has_image = true},
    {.name = "illegal_request_on_first",
     .drive =
         accept(100000) + R"(, "faults": [{"opcode": "0x3b", "sense": {"key": 5, "asc": "0x24"}}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00"},
     .out = "sense_key=0x05\n !\n"},
    {.name = "illegal_request_on_last_partial",
     .drive = accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4,
                                       "sense": {"key": 5, "asc": "0x26"}}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     .out = " .  .  . sense_key=0x05\n !\n"},
    // The drive's own check: the image it completes on the last transfer is
    // not one it takes.
    {.name = "drive_rejects_image_on_last_partial",
     .drive = R"("accept": [{"size": 100000, "crc32": "00000000"}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     .out = " .  .  . sense_key=0x05\n !\n"},
    {.name = "medium_error_on_whole_image",
     .mode = 5,
     .segment_blocks = 0,
     .len = MiB,
     .drive =
         accept(MiB) + R"(, "faults": [{"opcode": "0x3b", "sense": {"key": 3, "asc": "0x0c"}}])",
     .rc = -1,
     .cdbs = {"3b 05 00 00 00 00 10 00 00 00"},
     .out = "sense_key=0x03\n !\n"},
    {.name = "ioctl_fails_on_second",
     .drive = accept(100000) +
              R"(, "faults": [{"opcode": "0x3b", "occurrence": 2, "ioctl_errno": "EIO"}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00"},
     .out = " .  !\n",
     .err = "send_io: Input/output error\nsend_io: Input/output error\n"},
    {.name = "host_time_out_on_last_partial",
     .drive =
         accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4, "host_status": 3}])",
     .rc = -1,
     .cdbs = {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
              "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     .out = " .  .  .  !\n",
     .err = "send_io: Connection timed out\nsend_io: Connection timed out\n"},
};

// GoogleTest finds this by the argument's type when it prints a parameter; without it a failure
// would show the row as raw bytes.
void PrintTo(const wb_case& c, std::ostream* os) {
  *os << c.name;
}

class WriteBufferPlan : public ::testing::TestWithParam<wb_case> {};

// run_download_plan gets the call to make and the whole expected outcome, and hands back the
// logged transfers for the checks that compare a transfer with its own CDB or with the one before.
TEST_P(WriteBufferPlan, CdbsMarksAndOutcome) {
  const wb_case& c = GetParam();
  const std::vector<json> log =
      run_download_plan("scsi", c.drive, c.len,
                        [&](int fd, const std::uint8_t* image) {
                          return send_write_buffer(fd, c.mode, 0, c.segment_blocks, image, c.len);
                        },
                        {c.rc, c.cdbs, c.out, c.err, c.drive_has_image});
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "transfer " << i);
    // The data length is the PARAMETER LIST LENGTH of the same CDB.
    const std::string cdb = log[i].value("cdb", "");
    // A byte takes three characters in the hex text, so bytes 6, 7 and 8 start at 18, 21 and 24.
    // Joined, 00 06 a0 reads as 0x0006a0, or 1696.
    const unsigned want_len = static_cast<unsigned>(
        std::stoul(cdb.substr(18, 2) + cdb.substr(21, 2) + cdb.substr(24, 2), nullptr, 16));
    EXPECT_EQ(log[i].value("len", 0u), want_len);
    // A resent transfer carries the same bytes.
    if (i > 0 && log[i].value("cdb", "") == log[i - 1].value("cdb", "")) {
      // The fallbacks differ, so two lines without a checksum compare as "a" and "b" and fail
      // instead of passing as equal.
      EXPECT_EQ(log[i].value("data_crc32", "a"), log[i - 1].value("data_crc32", "b"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteBufferPlan, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<wb_case>& i) {
                           // The row name becomes part of the test name, so it must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(i.param.name);
                         });

// Plans the CDB cannot express, or that make no sense, are refused before
// anything is sent, without a progress line.
struct refusal_case {
  const char* name;
  std::uint8_t mode;
  std::uint8_t segment_blocks;
  std::uint32_t len;
  // Passes a null pointer with a length that is otherwise valid, so the pointer alone causes the
  // refusal.
  bool null_image;
  std::string out;
};

// Mode 5 may carry 8 MiB but not 8388609 bytes. In mode 0x0E, cut at 8 MiB, a byte beyond 16 MiB
// needs a third piece at offset 16777216, one more than the three offset bytes can hold. With
// 255-block segments of 130560 bytes the 129th piece still starts in range and the 130th does not.
TEST(WriteBufferRefusals, NothingSentNoProgressLine) {
  const refusal_case cases[] = {
      {"length_0_mode7", 7, 64, 0, false, "send_write_buffer Invalid Command Parameters\n"},
      {"length_0_mode5", 5, 0, 0, false, "send_write_buffer Invalid Command Parameters\n"},
      {"null_image", 5, 0, 512, true, "send_write_buffer Invalid Command Parameters\n"},
      {"mode7_zero_segment", 7, 0, 4096, false,
       "send_write_buffer: mode 7 needs a segment size of at least one 512-byte block\n"},
      {"mode6_zero_segment", 6, 0, 4096, false,
       "send_write_buffer: mode 6 needs a segment size of at least one 512-byte block\n"},
      // Modes 4 and 5 carry the whole microcode in one command: pieces would
      // each be taken as a complete image.
      {"mode5_8MiB_plus_1", 5, 0, 8 * MiB + 1, false,
       "send_write_buffer: image of 8388609 bytes is larger than one whole-image transfer of "
       "8 MiB\n"},
      {"mode4_9MiB", 4, 0, 9 * MiB, false,
       "send_write_buffer: image of 9437184 bytes is larger than one whole-image transfer of "
       "8 MiB\n"},
      {"mode0e_16MiB_plus_1", 0x0E, 0, 16 * MiB + 1, false,
       "send_write_buffer: image of 16777217 bytes needs buffer offsets of 16 MiB or more, "
       "which WRITE BUFFER cannot carry\n"},
      // 129 segments of 255 blocks: the 130th would start at 16842240.
      {"mode7_255_blocks_past_16MiB", 7, 255, 16842241, false,
       "send_write_buffer: image of 16842241 bytes needs buffer offsets of 16 MiB or more, "
       "which WRITE BUFFER cannot carry\n"},
  };
  ASSERT_TRUE(load(R"({"drives": [{"path": "/dev/sg0", "kind": "scsi", "accept": []}]})"));
  // One handle serves every row: a refused plan sends nothing, so no row can leave a half-finished
  // download for the next.
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_inprocess::take_log();
    const std::vector<std::uint8_t> img = test_image(c.len);
    int rc = 0;
    const auto out = test_capture::capture([&] {
      rc = send_write_buffer(fd, c.mode, 0, c.segment_blocks, c.null_image ? nullptr : img.data(),
                             c.len);
    });
    EXPECT_EQ(rc, -1);
    // A refusal is told on stdout alone, and the exact match also proves that no progress mark and
    // no closing " !" was printed.
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(take_sg_io().empty());
  }
  release_sg_fd(fd);
}

// The largest 255-block plan that still fits: its last transfer starts at
// 16711680 (0xff0000), below 16 MiB.
TEST(WriteBufferRefusals, LastOffsetBelow16MiBIsSent) {
  // ALL_GOOD is a plain char pointer, and two of those cannot be added, so the first literal is
  // wrapped in a std::string.
  ASSERT_TRUE(
      load(std::string(R"({"drives": [{"path": "/dev/sg0", "kind": "scsi", )") + ALL_GOOD + "}]}"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  sim_inprocess::take_log();
  // 16842240 bytes, one fewer than the refused 255-block row, so the last piece is whole and no
  // 130th is needed.
  const std::uint32_t len = 129u * 255u * 512u;
  const std::vector<std::uint8_t> img = test_image(len);
  int rc = 0;
  const auto out =
      test_capture::capture([&] { rc = send_write_buffer(fd, 7, 0, 255, img.data(), len); });
  // Released before the assertions, so a failed ASSERT_EQ cannot leave the handle open. The close
  // it logs does not disturb the count, as take_sg_io returns only sg_io lines.
  release_sg_fd(fd);
  EXPECT_EQ(rc, 0);
  const std::vector<json> log = take_sg_io();
  ASSERT_EQ(log.size(), 129u);
  // The offset is 128 * 130560 = 16711680 (ff 00 00) and the length 130560 (01 fe 00).
  EXPECT_EQ(log.back().value("cdb", ""), "3b 07 00 ff 00 00 01 fe 00 00");
  std::string marks;
  // Every piece is whole, so there are 129 full marks and no " : ".
  for (int i = 0; i < 129; ++i) marks += " . ";
  EXPECT_EQ(out.out, marks + " !\n");
}

}  // namespace
