// WRITE BUFFER downloads against the drive simulator: every CDB byte of the
// plan, the progress line and the messages, what the drive ended up with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "sg/sg.h"
#include "sim_support.h"

namespace {

using sim_support::json;
using sim_support::load;
using sim_support::take_sg_io;

constexpr std::uint32_t MiB = 1024 * 1024;

struct wb_case {
  const char* name;
  std::uint8_t mode;
  std::uint8_t segment_blocks;
  std::uint32_t len;
  std::string drive;  // extra keys of the drive
  int rc;
  std::vector<std::string> cdbs;
  std::string out;
  std::string err;
  bool drive_has_image;  // the drive received exactly the image
};

// Every WRITE BUFFER answered GOOD without the drive's image checks: the
// plan alone.
const char* ALL_GOOD = R"("faults": [{"opcode": "0x3b", "count": 0, "status": 0}])";

std::string accept(std::uint32_t size) {
  return R"("accept": [{"size": )" + std::to_string(size) + "}]";
}

const std::string UA_2ND = R"(, "faults": [{"opcode": "0x3b", "occurrence": 2,
                                  "unit_attention": {"asc": "0x29", "ascq": 0}}])";

const wb_case CASES[] = {
    {"mode7_100000",
     7,
     64,
     100000,
     accept(100000),
     0,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     " .  .  .  :  !\n",
     "",
     true},
    {"mode5_1MiB",
     5,
     0,
     MiB,
     accept(MiB),
     0,
     {"3b 05 00 00 00 00 10 00 00 00"},
     " .  !\n",
     "",
     true},
    {"mode5_8MiB_in_one_command",
     5,
     0,
     8 * MiB,
     ALL_GOOD,
     0,
     {"3b 05 00 00 00 00 80 00 00 00"},
     " .  !\n",
     "",
     false},
    // Modes with offsets other than 6 and 7 go in pieces of 8 MiB.
    {"mode0e_8MiB_plus_1",
     0x0E,
     0,
     8 * MiB + 1,
     ALL_GOOD,
     0,
     {"3b 0e 00 00 00 00 80 00 00 00", "3b 0e 00 80 00 00 00 00 01 00"},
     " .  :  !\n",
     "",
     false},
    {"mode0e_16MiB_last_offset_fits",
     0x0E,
     0,
     16 * MiB,
     ALL_GOOD,
     0,
     {"3b 0e 00 00 00 00 80 00 00 00", "3b 0e 00 80 00 00 80 00 00 00"},
     " .  .  !\n",
     "",
     false},
    {"mode7_whole_multiple",
     7,
     64,
     65536,
     accept(65536),
     0,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00"},
     " .  .  !\n",
     "",
     true},
    {"mode7_shorter_than_segment",
     7,
     64,
     1000,
     accept(1000),
     0,
     {"3b 07 00 00 00 00 00 03 e8 00"},
     " :  !\n",
     "",
     true},
    {"mode6_one_block_segments",
     6,
     1,
     1280,
     accept(1280),
     0,
     {"3b 06 00 00 00 00 00 02 00 00", "3b 06 00 00 02 00 00 02 00 00",
      "3b 06 00 00 04 00 00 01 00 00"},
     " .  .  :  !\n",
     "",
     true},
    {"ua_on_second_of_three_resent",
     7,
     64,
     98304,
     accept(98304) + UA_2ND,
     0,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 00 80 00 00 80 00 00", "3b 07 00 01 00 00 00 80 00 00"},
     " . sense_key=0x06\nIgnoring unit attention\n *  .  .  !\n",
     "",
     true},
    {"ua_twice_on_one_transfer_fails",
     7,
     64,
     98304,
     accept(98304) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 2, "count": 2,
                                      "unit_attention": {"asc": "0x29", "ascq": 0}}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 00 80 00 00 80 00 00"},
     " . sense_key=0x06\nIgnoring unit attention\n * sense_key=0x06\n !\n",
     "",
     false},
    {"ua_on_last_partial_resent",
     7,
     64,
     100000,
     accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4,
                                       "unit_attention": {"asc": "0x29", "ascq": 0}}])",
     0,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00",
      "3b 07 00 01 80 00 00 06 a0 00"},
     " .  .  . sense_key=0x06\nIgnoring unit attention\n *  :  !\n",
     "",
     true},
    {"illegal_request_on_first",
     7,
     64,
     100000,
     accept(100000) + R"(, "faults": [{"opcode": "0x3b", "sense": {"key": 5, "asc": "0x24"}}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00"},
     "sense_key=0x05\n !\n",
     "",
     false},
    {"illegal_request_on_last_partial",
     7,
     64,
     100000,
     accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4,
                                       "sense": {"key": 5, "asc": "0x26"}}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     " .  .  . sense_key=0x05\n !\n",
     "",
     false},
    // The drive's own check: the image it completes on the last transfer is
    // not one it takes.
    {"drive_rejects_image_on_last_partial",
     7,
     64,
     100000,
     R"("accept": [{"size": 100000, "crc32": "00000000"}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     " .  .  . sense_key=0x05\n !\n",
     "",
     false},
    {"medium_error_on_whole_image",
     5,
     0,
     MiB,
     accept(MiB) + R"(, "faults": [{"opcode": "0x3b", "sense": {"key": 3, "asc": "0x0c"}}])",
     -1,
     {"3b 05 00 00 00 00 10 00 00 00"},
     "sense_key=0x03\n !\n",
     "",
     false},
    {"ioctl_fails_on_second",
     7,
     64,
     100000,
     accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 2, "ioctl_errno": "EIO"}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00"},
     " .  !\n",
     "send_io: Input/output error\nsend_io: Input/output error\n",
     false},
    {"host_time_out_on_last_partial",
     7,
     64,
     100000,
     accept(100000) + R"(, "faults": [{"opcode": "0x3b", "occurrence": 4, "host_status": 3}])",
     -1,
     {"3b 07 00 00 00 00 00 80 00 00", "3b 07 00 00 80 00 00 80 00 00",
      "3b 07 00 01 00 00 00 80 00 00", "3b 07 00 01 80 00 00 06 a0 00"},
     " .  .  .  !\n",
     "send_io: Connection timed out\nsend_io: Connection timed out\n",
     false},
};

void PrintTo(const wb_case& c, std::ostream* os) {
  *os << c.name;
}

class WriteBufferPlan : public ::testing::TestWithParam<wb_case> {};

TEST_P(WriteBufferPlan, CdbsMarksAndOutcome) {
  const wb_case& c = GetParam();
  ASSERT_TRUE(load(R"({"drives": [{"path": "/dev/sg0", "kind": "scsi", )" + c.drive + "}]}"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  sim_support::take_log();
  const std::vector<std::uint8_t> img = sim_support::image(c.len);

  int rc = 0;
  const auto out = test_capture::capture(
      [&] { rc = send_write_buffer(fd, c.mode, 0, c.segment_blocks, img.data(), c.len); });
  release_sg_fd(fd);

  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(out.out, c.out);
  EXPECT_EQ(out.err, c.err);
  const std::vector<json> log = take_sg_io();
  EXPECT_EQ(sim_support::cdbs_of(log), c.cdbs);
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "transfer " << i);
    EXPECT_EQ(log[i].value("dir", ""), "to_dev");
    EXPECT_EQ(log[i].value("timeout", 0), 120000);
    // The data length is the PARAMETER LIST LENGTH of the same CDB.
    const std::string cdb = log[i].value("cdb", "");
    const unsigned want_len = static_cast<unsigned>(
        std::stoul(cdb.substr(18, 2) + cdb.substr(21, 2) + cdb.substr(24, 2), nullptr, 16));
    EXPECT_EQ(log[i].value("len", 0u), want_len);
    // A resent transfer carries the same bytes.
    if (i > 0 && log[i].value("cdb", "") == log[i - 1].value("cdb", "")) {
      EXPECT_EQ(log[i].value("data_crc32", "a"), log[i - 1].value("data_crc32", "b"));
    }
  }
  if (c.drive_has_image) {
    EXPECT_TRUE(sim_support::received("/dev/sg0") == img);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteBufferPlan, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<wb_case>& i) {
                           return std::string(i.param.name);
                         });

// Plans the CDB cannot express, or that make no sense, are refused before
// anything is sent, without a progress line.
struct refusal_case {
  const char* name;
  std::uint8_t mode;
  std::uint8_t segment_blocks;
  std::uint32_t len;
  bool null_image;
  std::string out;
};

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
  ASSERT_TRUE(load(R"({"drives": [{"path": "/dev/sg0", "kind": "scsi"}]})"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_support::take_log();
    const std::vector<std::uint8_t> img = sim_support::image(c.len);
    int rc = 0;
    const auto out = test_capture::capture([&] {
      rc = send_write_buffer(fd, c.mode, 0, c.segment_blocks, c.null_image ? nullptr : img.data(),
                             c.len);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(take_sg_io().empty());
  }
  release_sg_fd(fd);
}

// The largest 255-block plan that still fits: its last transfer starts at
// 16711680 (0xff0000), below 16 MiB.
TEST(WriteBufferRefusals, LastOffsetBelow16MiBIsSent) {
  ASSERT_TRUE(
      load(std::string(R"({"drives": [{"path": "/dev/sg0", "kind": "scsi", )") + ALL_GOOD + "}]}"));
  const int fd = get_sg_fd("/dev/sg0");
  ASSERT_GE(fd, 0);
  sim_support::take_log();
  const std::uint32_t len = 129u * 255u * 512u;
  const std::vector<std::uint8_t> img = sim_support::image(len);
  int rc = 0;
  const auto out =
      test_capture::capture([&] { rc = send_write_buffer(fd, 7, 0, 255, img.data(), len); });
  release_sg_fd(fd);
  EXPECT_EQ(rc, 0);
  const std::vector<json> log = take_sg_io();
  ASSERT_EQ(log.size(), 129u);
  EXPECT_EQ(log.back().value("cdb", ""), "3b 07 00 ff 00 00 01 fe 00 00");
  std::string marks;
  for (int i = 0; i < 129; ++i) marks += " . ";
  EXPECT_EQ(out.out, marks + " !\n");
}

}  // namespace
