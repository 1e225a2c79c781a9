// Fault injection: matching by position, operation code and ATA command,
// occurrence and count, every kind of answer, and no state change.
#include "sg_test_util.h"

namespace {

using namespace simtest;
using nlohmann::json;

struct fault_row {
  const char* name;
  json fault;
  int rc;
  // Compared only when rc is negative; the header fields and the sense are compared only
  // otherwise.
  int err;
  int status;
  int host_status;
  int driver_status;
  std::string sense;
};

// Every row faults an INQUIRY (0x12). A sense answer also sets status 2 (CHECK CONDITION) and
// driver_status 8, which tells the caller that sense data is there. In the fixed form (70) key,
// asc and ascq are bytes 2, 12 and 13; in the descriptor form (72) they are bytes 1, 2 and 3. Raw
// bytes come back unchanged.
TEST(Faults, EveryKindOfAnswer) {
  const fault_row rows[] = {
      {"ioctl errno", {{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}, -1, EIO, 0, 0, 0, ""},
      {"host timeout", {{"opcode", "0x12"}, {"host_status", "0x03"}}, 0, 0, 0, 3, 0, ""},
      {"driver timeout", {{"opcode", "0x12"}, {"driver_status", 6}}, 0, 0, 0, 0, 6, ""},
      {"busy", {{"opcode", "0x12"}, {"status", "0x08"}}, 0, 0, 8, 0, 0, ""},
      {"reservation conflict", {{"opcode", "0x12"}, {"status", "0x18"}}, 0, 0, 0x18, 0, 0, ""},
      {"sense",
       {{"opcode", "0x12"}, {"sense", {{"key", 2}, {"asc", 4}, {"ascq", 1}}}},
       0,
       0,
       2,
       0,
       8,
       "70 00 02 00 00 00 00 0a 00 00 00 00 04 01 00 00 00 00"},
      {"descriptor sense",
       {{"opcode", "0x12"}, {"sense", {{"key", 3}, {"asc", "0x11"}, {"format", "descriptor"}}}},
       0,
       0,
       2,
       0,
       8,
       "72 03 11 00 00 00 00 00"},
      {"raw sense",
       {{"opcode", "0x12"},
        {"sense", {{"raw", "f0 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00"}}}},
       0,
       0,
       2,
       0,
       8,
       "f0 00 05 00 00 00 00 0a 00 00 00 00 24 00 00 00 00 00"},
      {"unit attention",
       {{"opcode", "0x12"}, {"unit_attention", {{"asc", "0x29"}, {"ascq", 0}}}},
       0,
       0,
       2,
       0,
       8,
       "70 00 06 00 00 00 00 0a 00 00 00 00 29 00 00 00 00 00"},
      {"good without data", {{"opcode", "0x12"}, {"status", 0}}, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh load per row starts the fault's count again. json::array() is spelled out because
    // empty braces would not make an array.
    load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"faults", {r.fault}}}}}});
    fd_guard f(open_dev("/dev/sg0"));
    auto res = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
    EXPECT_EQ(res.rc, r.rc);
    if (r.rc < 0) {
      EXPECT_EQ(res.err, r.err);
    } else {
      EXPECT_EQ(res.hdr.status, r.status);
      EXPECT_EQ(res.hdr.host_status, r.host_status);
      EXPECT_EQ(res.hdr.driver_status, r.driver_status);
      EXPECT_EQ(hex_bytes(res.sense), r.sense);
      EXPECT_EQ(res.data[0], 0xEE);  // a faulted command moves no data
      // Holds for status 0 as well: a GOOD answer from a fault still reports all 96 bytes as not
      // transferred.
      EXPECT_EQ(res.hdr.resid, 96);
    }
    const auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["fault"], 0);
    // Count 1 by default: the next INQUIRY is answered normally.
    res = sg_in(f.fd, inquiry_cdb(0, 0, 96), 96);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.hdr.status, 0);
    EXPECT_EQ(res.hdr.resid, 0);
  }
}

TEST(Faults, MatchingByPositionOccurrenceAndCount) {
  struct row {
    const char* name;
    json fault;
    std::vector<int> statuses;  // of six TEST UNIT READY / INQUIRY pairs' TURs
  };
  // With the pairs sent in order, the TURs are commands 1, 3, 5 and 7, so nth 3 hits the second
  // TUR. occurrence counts only commands that match: 2 with count 2 hits the second and third.
  // count 0 sets no limit.
  const row rows[] = {
      {"nth 3 (the second TUR)", {{"nth", 3}, {"status", 8}}, {0, 8, 0, 0}},
      {"second TUR on",
       {{"opcode", 0}, {"occurrence", 2}, {"count", 2}, {"status", 8}},
       {0, 8, 8, 0}},
      {"every TUR", {{"opcode", 0}, {"count", 0}, {"status", 8}}, {8, 8, 8, 8}},
      {"from the third TUR, for ever",
       {{"opcode", 0}, {"occurrence", 3}, {"count", 0}, {"status", 8}},
       {0, 0, 8, 8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    load({{"drives", {{{"path", "/dev/sg0"}, {"accept", json::array()}, {"faults", {r.fault}}}}}});
    fd_guard f(open_dev("/dev/sg0"));
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
      got.push_back(sg_none(f.fd, tur).hdr.status);
      // The INQUIRY between TURs moves the nth position on, but must be neither faulted nor
      // counted as an occurrence.
      EXPECT_EQ(sg_in(f.fd, inquiry_cdb(0, 0, 96), 96).hdr.status, 0);
    }
    EXPECT_EQ(got, r.statuses);
  }
}

TEST(Faults, AtaCommandMatchAndAtaErrorAnswer) {
  // The fault needs both command 0x92 and features 3, and waits for the second such command. It
  // answers once, so of three downloads the middle one alone fails.
  json drive = {{"path", "/dev/sg0"},
                {"kind", "ata"},
                {"accept", {{{"size", 65536}}}},
                {"faults",
                 {{{"ata_command", "0x92"},
                   {"ata_features", 3},
                   {"occurrence", 2},
                   {"ata_error", "0x10"},
                   {"ata_status", "0x51"}}}}};
  load({{"drives", {drive}}});
  fd_guard f(open_dev("/dev/sg0"));
  // IDENTIFY is not matched.
  EXPECT_EQ(sg_in(f.fd, identify16, 512).hdr.status, 0);
  // 65536 bytes are 128 blocks of 512, sent as two halves of 64; the second goes to block offset
  // 64.
  const bytes img = test_image(65536, 5);
  const bytes first(img.begin(), img.begin() + 32768);
  const bytes second(img.begin() + 32768, img.end());
  EXPECT_EQ(decode(sg_out(f.fd, download_cdb(3, 64, 0), first).sense), (kcq{1, 0, 0x1D}));
  // The second DOWNLOAD MICROCODE fails with ERROR 10h (ID not found).
  const auto bad = sg_out(f.fd, download_cdb(3, 64, 64), second);
  // The injected registers show in the sense: byte 3 is ERROR 10h and byte 4 STATUS 51h, after key
  // 0Bh (ABORTED COMMAND).
  EXPECT_EQ(hex_bytes(bytes(bad.sense.begin(), bad.sense.begin() + 7)), "f0 00 0b 10 51 40 40");
  EXPECT_EQ(bad.hdr.resid, 0);  // libata leaves resid at 0, for a refusal too
  size_t n = 0;
  // Still the first half only, so the resend at the same offset carries on without starting over.
  ucsim_received("/dev/sg0", &n);
  EXPECT_EQ(n, 32768u);  // not carried out
  // Sent again, it completes the image.
  EXPECT_EQ(decode(sg_out(f.fd, download_cdb(3, 64, 64), second).sense), (kcq{1, 0, 0x1D}));
  ucsim_received("/dev/sg0", &n);
  EXPECT_EQ(n, 65536u);
}

// A SAT layer that reports the residual reports it for a faulted ATA error
// answer as well: nothing was transferred.
TEST(Faults, AtaErrorAnswerKeepsTheSatLayersResidual) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"kind", "ata"},
           {"sat", {{"style", "sat-descriptor"}}},
           {"faults", {{{"ata_command", "0x92"}, {"ata_error", 4}}}}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_out(f.fd, download_cdb(3, 64, 0), test_image(32768, 6));
  EXPECT_EQ(decode(r.sense), (kcq{0x0B, 0, 0}));
  // 64 blocks * 512 = 32768, the whole request, where the drive in the test above leaves 0.
  EXPECT_EQ(r.hdr.resid, 32768);
}

// The drive would take this 1024-byte image and change its revision to R002. The fault answers
// instead, so the whole 1024 bytes stay as residue, INQUIRY still gives R001 in bytes 32 to 35,
// and no unit attention waits for the TEST UNIT READY.
TEST(Faults, FaultedWriteBufferChangesNothing) {
  load({{"drives",
         {{{"path", "/dev/sg0"},
           {"inquiry", {{"revision", "R001"}}},
           {"accept", {{{"size", 1024}, {"new_inquiry_revision", "R002"}}}},
           {"faults", {{{"opcode", "0x3b"}, {"host_status", 8}}}}}}}});
  fd_guard f(open_dev("/dev/sg0"));
  const auto r = sg_out(f.fd, write_buffer_cdb(5, 0, 1024), test_image(1024, 1));
  EXPECT_EQ(r.hdr.host_status, 8);
  EXPECT_EQ(r.hdr.resid, 1024);
  EXPECT_EQ(text(sg_in(f.fd, inquiry_cdb(0, 0, 96), 96).data, 32, 4), "R001");
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
}

}  // namespace
