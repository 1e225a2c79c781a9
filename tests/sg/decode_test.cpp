// The pure half of send_io: status, sense and transport results into the
// request record; and the direction codes send_io refuses before any ioctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "capture.h"
#include "sg/sg.h"

namespace {

// What the caller left in the record before the call: a field the decoder
// must not write keeps this value.
constexpr std::uint8_t KEEP = 0xEE;

struct decode_case {
  const char* name;
  // header
  unsigned char masked_status;
  unsigned short host_status;
  unsigned short driver_status;
  int resid;
  std::vector<std::uint8_t> sense;  // sb_len_wr = its size unless sb_len_override >= 0
  int sb_len_override;
  // expected
  int rc;
  int err;  // errno when rc is -1
  std::uint8_t sense_fmt;
  std::uint8_t sense_key;
  std::uint8_t asc;
  std::uint8_t ascq;
  bool ata_desc;
  std::uint8_t ata_error;
  std::uint8_t ata_device;
  std::uint8_t ata_status;
};

std::vector<std::uint8_t> fixed_sense(std::uint8_t code, std::uint8_t key, std::uint8_t asc,
                                      std::uint8_t ascq, std::size_t len = 18) {
  std::vector<std::uint8_t> s(len, 0);
  s[0] = code;
  s[2] = key;
  s[7] = static_cast<std::uint8_t>(len - 8);
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// Fixed format with a SAT ATA Status Return descriptor behind the 18 bytes.
std::vector<std::uint8_t> fixed_with_ata(std::uint8_t key, std::uint8_t err, std::uint8_t dev,
                                         std::uint8_t status) {
  std::vector<std::uint8_t> s = fixed_sense(0x70, key, 0x00, 0x1D, 32);
  s[18] = 0x09;
  s[19] = 0x0C;
  s[21] = err;
  s[30] = dev;
  s[31] = status;
  return s;
}

std::vector<std::uint8_t> desc_sense(std::uint8_t code, std::uint8_t key, std::uint8_t asc,
                                     std::uint8_t ascq, std::vector<std::uint8_t> descriptors) {
  std::vector<std::uint8_t> s = {code, key, asc, ascq,
                                 0,    0,   0,   static_cast<std::uint8_t>(descriptors.size())};
  s.insert(s.end(), descriptors.begin(), descriptors.end());
  return s;
}

std::vector<std::uint8_t> ata_descriptor(std::uint8_t err, std::uint8_t dev, std::uint8_t status) {
  std::vector<std::uint8_t> d(14, 0);
  d[0] = 0x09;
  d[1] = 0x0C;
  d[3] = err;
  d[5] = 0x01;  // count
  d[12] = dev;
  d[13] = status;
  return d;
}

// Byte 8 holds 0x09 0x0C but ADDITIONAL SENSE LENGTH is 0: no descriptor.
std::vector<std::uint8_t> desc_without_length() {
  std::vector<std::uint8_t> s = desc_sense(0x72, 0x01, 0x00, 0x1D, ata_descriptor(4, 0x40, 0x51));
  s[7] = 0;
  return s;
}

// An information descriptor (type 0x00) first, the ATA descriptor second.
std::vector<std::uint8_t> desc_ata_second() {
  std::vector<std::uint8_t> d = {0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::vector<std::uint8_t> a = ata_descriptor(0x04, 0x40, 0x51);
  d.insert(d.end(), a.begin(), a.end());
  return desc_sense(0x72, 0x0B, 0x00, 0x00, d);
}

// 64 bytes of sense claimed: only the first 32 are read, so the descriptor
// is still found and nothing beyond byte 31 matters.
std::vector<std::uint8_t> oversized_sense() {
  std::vector<std::uint8_t> s = fixed_with_ata(0x01, 0x00, 0x40, 0x50);
  s.resize(64, 0xFF);
  return s;
}

const decode_case CASES[] = {
    {"good_no_sense", 0, 0, 0, 7, {}, -1, 0, 0, KEEP, 0, KEEP, KEEP, false, KEEP, KEEP, KEEP},
    {"ua_fixed_3f01", 0x01, 0, 0x08, 0, fixed_sense(0x70, 0x06, 0x3F, 0x01), -1, 0, 0, 0x70, 0x06,
     0x3F, 0x01, false, KEEP, KEEP, KEEP},
    {"deferred_fixed_71", 0x01, 0, 0x08, 0, fixed_sense(0x71, 0xF3, 0x11, 0x02), -1, 0, 0, 0x71,
     0x03, 0x11, 0x02, false, KEEP, KEEP, KEEP},
    {"fixed_f0_unrecognised", 0x01, 0, 0x08, 0, fixed_sense(0xF0, 0x05, 0x24, 0x00), -1, 0, 0, 0xF0,
     0x02, KEEP, KEEP, false, KEEP, KEEP, KEEP},
    {"busy_no_sense", 0x04, 0, 0, 0, {}, -1, 0, 0, KEEP, 0x02, KEEP, KEEP, false, KEEP, KEEP, KEEP},
    {"reservation_conflict_no_sense",
     0x0C,
     0,
     0,
     0,
     {},
     -1,
     0,
     0,
     KEEP,
     0x02,
     KEEP,
     KEEP,
     false,
     KEEP,
     KEEP,
     KEEP},
    {"sense_bytes_but_length_0", 0x01, 0, 0, 0, fixed_sense(0x70, 0x05, 0x20, 0x00), 0, 0, 0, KEEP,
     0x02, KEEP, KEEP, false, KEEP, KEEP, KEEP},
    {"fixed_18_bytes_leaves_ata", 0x01, 0, 0x08, 0, fixed_sense(0x70, 0x0B, 0x00, 0x00), -1, 0, 0,
     0x70, 0x0B, 0x00, 0x00, false, KEEP, KEEP, KEEP},
    {"fixed_ata_behind_18", 0x01, 0, 0x08, 0, fixed_with_ata(0x01, 0x04, 0xA0, 0x51), -1, 0, 0,
     0x70, 0x01, 0x00, 0x1D, true, 0x04, 0xA0, 0x51},
    {"desc_72_ata_first", 0x01, 0, 0x08, 0,
     desc_sense(0x72, 0x01, 0x00, 0x1D, ata_descriptor(0x00, 0x40, 0x50)), -1, 0, 0, 0x72, 0x01,
     0x00, 0x1D, true, 0x00, 0x40, 0x50},
    {"desc_73_ata_first", 0x01, 0, 0x08, 0,
     desc_sense(0x73, 0x0B, 0x00, 0x00, ata_descriptor(0x04, 0xE0, 0x51)), -1, 0, 0, 0x73, 0x0B,
     0x00, 0x00, true, 0x04, 0xE0, 0x51},
    {"desc_first_not_ata", 0x01, 0, 0x08, 0, desc_ata_second(), -1, 0, 0, 0x72, 0x0B, 0x00, 0x00,
     false, KEEP, KEEP, KEEP},
    {"desc_additional_length_0", 0x01, 0, 0x08, 0, desc_without_length(), -1, 0, 0, 0x72, 0x01,
     0x00, 0x1D, false, KEEP, KEEP, KEEP},
    {"sense_longer_than_32", 0x01, 0, 0x08, 0, oversized_sense(), 64, 0, 0, 0x70, 0x01, 0x00, 0x1D,
     true, 0x00, 0x40, 0x50},
    {"host_time_out",
     0,
     0x03,
     0,
     0,
     {},
     -1,
     -1,
     ETIMEDOUT,
     KEEP,
     0,
     KEEP,
     KEEP,
     false,
     KEEP,
     KEEP,
     KEEP},
    {"host_no_connect",
     0,
     0x01,
     0,
     0,
     {},
     -1,
     -1,
     EIO,
     KEEP,
     0,
     KEEP,
     KEEP,
     false,
     KEEP,
     KEEP,
     KEEP},
    {"host_error_with_sense", 0x01, 0x07, 0x08, 0, fixed_sense(0x70, 0x06, 0x29, 0x00), -1, -1, EIO,
     0x70, 0x06, 0x29, 0x00, false, KEEP, KEEP, KEEP},
    {"driver_timeout",
     0,
     0,
     0x06,
     0,
     {},
     -1,
     -1,
     ETIMEDOUT,
     KEEP,
     0,
     KEEP,
     KEEP,
     false,
     KEEP,
     KEEP,
     KEEP},
    {"driver_error", 0, 0, 0x04, 0, {}, -1, -1, EIO, KEEP, 0, KEEP, KEEP, false, KEEP, KEEP, KEEP},
    {"driver_sense_and_timeout", 0x01, 0, 0x0E, 0, fixed_sense(0x70, 0x02, 0x04, 0x00), -1, -1,
     ETIMEDOUT, 0x70, 0x02, 0x04, 0x00, false, KEEP, KEEP, KEEP},
    {"driver_suggest_bits_only", 0x01, 0, 0x28, 0, fixed_sense(0x70, 0x03, 0x11, 0x00), -1, 0, 0,
     0x70, 0x03, 0x11, 0x00, false, KEEP, KEEP, KEEP},
};

void PrintTo(const decode_case& c, std::ostream* os) {
  *os << c.name;
}

class DecodeReply : public ::testing::TestWithParam<decode_case> {};

TEST_P(DecodeReply, FillsOnlyWhatTheReplyCarries) {
  const decode_case& c = GetParam();
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.masked_status = c.masked_status;
  hdr.host_status = c.host_status;
  hdr.driver_status = c.driver_status;
  hdr.resid = c.resid;
  hdr.sb_len_wr = static_cast<unsigned char>(
      c.sb_len_override >= 0 ? c.sb_len_override : static_cast<int>(c.sense.size()));
  io_request req{};
  req.sense_fmt = req.sense_key = req.asc = req.ascq = KEEP;
  req.ata_error = req.ata_device = req.ata_status = KEEP;
  req.resid = -12345;

  errno = 0;
  int rc = 0;
  int err = 0;
  const auto out = test_capture::capture([&] {
    rc = decode_sg_reply(&req, &hdr, c.sense.empty() ? nullptr : c.sense.data());
    err = errno;
  });
  EXPECT_EQ(rc, c.rc);
  if (c.rc < 0) {
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(req.sense_fmt, c.sense_fmt);
  EXPECT_EQ(req.sense_key, c.sense_key);
  EXPECT_EQ(req.asc, c.asc);
  EXPECT_EQ(req.ascq, c.ascq);
  EXPECT_EQ(req.resid, c.resid);
  EXPECT_EQ(req.ata_desc, c.ata_desc);
  EXPECT_EQ(req.ata_error, c.ata_error);
  EXPECT_EQ(req.ata_device, c.ata_device);
  EXPECT_EQ(req.ata_status, c.ata_status);
  // The raw bytes come back as well, at most 32 of them, whatever the format.
  const std::size_t n = std::min<std::size_t>(hdr.sb_len_wr, 32);
  ASSERT_EQ(req.sense_len, n);
  EXPECT_EQ(std::vector<std::uint8_t>(req.sense, req.sense + n),
            std::vector<std::uint8_t>(c.sense.begin(), c.sense.begin() + static_cast<long>(n)));
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeReply, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<decode_case>& i) {
                           return std::string(i.param.name);
                         });

// A claimed sense length that the buffer does not back is never read past
// the 32 bytes the decoder copies (run under ASan to see a fault).
TEST(DecodeReplyBounds, ReadsAtMost32SenseBytes) {
  std::vector<std::uint8_t> sense = fixed_with_ata(0x01, 0x04, 0x40, 0x51);  // 32 bytes
  auto heap = std::make_unique<std::uint8_t[]>(32);
  std::memcpy(heap.get(), sense.data(), 32);
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.masked_status = 0x01;
  hdr.sb_len_wr = 255;
  io_request req{};
  ASSERT_EQ(decode_sg_reply(&req, &hdr, heap.get()), 0);
  EXPECT_TRUE(req.ata_desc);
  EXPECT_EQ(req.ata_error, 0x04);
  EXPECT_EQ(req.ata_status, 0x51);
}

// Every field of the record, in order, for comparing two records.
std::vector<long long> fields_of(const io_request& r) {
  std::vector<long long> v = {
      r.fd,  r.cdb_len, r.dir,   r.data_len,  r.verbose,    r.timeout_ms, r.sense_fmt, r.sense_key,
      r.asc, r.ascq,    r.resid, r.ata_error, r.ata_device, r.ata_status, r.ata_desc,  r.sense_len};
  v.insert(v.end(), std::begin(r.sense), std::end(r.sense));
  return v;
}

// Direction codes outside -4..2 are refused before the driver is reached:
// the message, -1, and no field of the record changed.
TEST(SendIoDirection, RefusesUnknownCodesAndLeavesTheRecord) {
  for (const std::int8_t dir :
       {std::int8_t{3}, std::int8_t{-5}, std::int8_t{127}, std::int8_t{-128}}) {
    SCOPED_TRACE(static_cast<int>(dir));
    const std::uint8_t cdb[6] = {};
    io_request req{};
    req.fd = -1;  // a reached driver would fail loudly with EBADF
    req.cdb = cdb;
    req.cdb_len = 6;
    req.dir = dir;
    req.sense_fmt = req.sense_key = req.asc = req.ascq = 0x5A;
    req.ata_error = req.ata_device = req.ata_status = 0x5A;
    req.ata_desc = true;
    req.resid = 0x5A5A;
    req.sense_len = 0x5A;
    std::memset(req.sense, 0x5A, sizeof req.sense);
    const std::vector<long long> before = fields_of(req);
    int rc = 0;
    const auto out = test_capture::capture([&] { rc = send_io(&req); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.out, "send_io Didn't understand direction\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(fields_of(req), before);
    EXPECT_EQ(req.cdb, cdb);
    EXPECT_EQ(req.data, nullptr);
  }
}

}  // namespace
