// The pure half of send_io: status, sense and transport results into the
// request record; and the direction codes send_io refuses before any ioctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sg/sg.h"
#include "support/capture.h"

namespace {

// What the caller left in the record before the call: a field the decoder
// must not write keeps this value.
constexpr std::uint8_t KEEP = 0xEE;

// One completed header and its sense, and what the record holds afterwards.
struct decode_case {
  const char* name;
  // header
  unsigned char masked_status = 0;
  unsigned short host_status = 0;
  unsigned short driver_status = 0;
  int resid = 0;
  std::vector<std::uint8_t> sense{};  // sb_len_wr = its size unless sb_len_override >= 0
  int sb_len_override = -1;
  // expected
  int rc = 0;
  int err = 0;  // errno when rc is -1
  std::uint8_t sense_fmt = KEEP;
  std::uint8_t sense_key = 0;
  std::uint8_t asc = KEEP;
  std::uint8_t ascq = KEEP;
  // The ATA registers: written only from an answer that carries them.
  ata_reg_layout ata_layout = ATA_REGS_NONE;
  std::uint8_t ata_error = KEEP;
  std::uint8_t ata_device = KEEP;
  std::uint8_t ata_status = KEEP;
  std::uint8_t ata_count = KEEP;
};

// Builds fixed-format sense: key in byte 2, additional length in byte 7, codes in bytes 12 and 13.
// The length counts what follows byte 7, so 18 bytes give 10 and 32 give 24. len must be at least
// 14.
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
  // The descriptor takes 14 bytes, 18 to 31, so it ends exactly at the 32-byte limit. Its
  // registers sit at the descriptor's own offsets: error at 18 + 3 = 21, device at 18 + 12 = 30,
  // status at 18 + 13 = 31. The count byte, 23, stays 0.
  std::vector<std::uint8_t> s = fixed_sense(0x70, key, 0x00, 0x1D, 32);
  s[18] = 0x09;
  s[19] = 0x0C;
  s[21] = err;
  s[30] = dev;
  s[31] = status;
  return s;
}

// Builds descriptor-format sense, where key and codes move to bytes 1 to 3. Byte 7 holds the total
// length of the descriptors, which start at byte 8; one ATA descriptor makes it 14.
std::vector<std::uint8_t> desc_sense(std::uint8_t code, std::uint8_t key, std::uint8_t asc,
                                     std::uint8_t ascq, std::vector<std::uint8_t> descriptors) {
  std::vector<std::uint8_t> s = {code, key, asc, ascq,
                                 0,    0,   0,   static_cast<std::uint8_t>(descriptors.size())};
  s.insert(s.end(), descriptors.begin(), descriptors.end());
  return s;
}

// The second byte, 0x0C, is the 12 bytes that follow it, for 14 in all. The count is fixed at 1,
// so that a reader of the count register has something other than 0 to find.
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
  // This descriptor is 2 + 0x0A = 12 bytes long, so the ATA one starts at byte 8 + 12 = 20 and
  // runs to byte 33, past the 32 that are kept. The cases using it expect no registers at all.
  std::vector<std::uint8_t> d = {0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::vector<std::uint8_t> a = ata_descriptor(0x04, 0x40, 0x51);
  d.insert(d.end(), a.begin(), a.end());
  return desc_sense(0x72, 0x0B, 0x00, 0x00, d);
}

// 64 bytes of sense claimed: only the first 32 are read, so the descriptor
// is still found and nothing beyond byte 31 matters.
std::vector<std::uint8_t> oversized_sense() {
  std::vector<std::uint8_t> s = fixed_with_ata(0x01, 0x00, 0x40, 0x50);
  // The padding is 0xFF, not 0, so that reading too far would show up as wrong values.
  s.resize(64, 0xFF);
  return s;
}

const decode_case CASES[] = {
    {.name = "good_no_sense", .resid = 7},
    {.name = "ua_fixed_3f01",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = fixed_sense(0x70, 0x06, 0x3F, 0x01),
     .sense_fmt = 0x70,
     .sense_key = 0x06,
     .asc = 0x3F,
     .ascq = 0x01},
    {.name = "deferred_fixed_71",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = fixed_sense(0x71, 0xF3, 0x11, 0x02),
     .sense_fmt = 0x71,
     .sense_key = 0x03,
     .asc = 0x11,
     .ascq = 0x02},
    // F0h is fixed format with VALID set: decoded as 70h, and read as SAT's
    // fixed layout of the ATA registers (INFORMATION).
    {.name = "fixed_f0_is_fixed_with_valid",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = fixed_sense(0xF0, 0x05, 0x24, 0x00),
     .sense_fmt = 0xF0,
     .sense_key = 0x05,
     .asc = 0x24,
     .ascq = 0x00,
     .ata_layout = ATA_REGS_FIXED,
     .ata_error = 0,
     .ata_device = 0,
     .ata_status = 0,
     .ata_count = 0},
    {.name = "busy_no_sense", .masked_status = 0x04, .sense_key = 0x02},
    {.name = "reservation_conflict_no_sense", .masked_status = 0x0C, .sense_key = 0x02},
    {.name = "sense_bytes_but_length_0",
     .masked_status = 0x01,
     .sense = fixed_sense(0x70, 0x05, 0x20, 0x00),
     .sb_len_override = 0,
     .sense_key = 0x02},
    {.name = "fixed_18_bytes_no_descriptor",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = fixed_sense(0x70, 0x0B, 0x00, 0x00),
     .sense_fmt = 0x70,
     .sense_key = 0x0B,
     .asc = 0x00,
     .ascq = 0x00},
    {.name = "fixed_ata_behind_18",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = fixed_with_ata(0x01, 0x04, 0xA0, 0x51),
     .sense_fmt = 0x70,
     .sense_key = 0x01,
     .asc = 0x00,
     .ascq = 0x1D,
     .ata_layout = ATA_REGS_DESCRIPTOR,
     .ata_error = 0x04,
     .ata_device = 0xA0,
     .ata_status = 0x51,
     .ata_count = 0x00},
    {.name = "desc_72_ata_first",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = desc_sense(0x72, 0x01, 0x00, 0x1D, ata_descriptor(0x00, 0x40, 0x50)),
     .sense_fmt = 0x72,
     .sense_key = 0x01,
     .asc = 0x00,
     .ascq = 0x1D,
     .ata_layout = ATA_REGS_DESCRIPTOR,
     .ata_error = 0x00,
     .ata_device = 0x40,
     .ata_status = 0x50,
     .ata_count = 0x01},
    {.name = "desc_73_ata_first",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = desc_sense(0x73, 0x0B, 0x00, 0x00, ata_descriptor(0x04, 0xE0, 0x51)),
     .sense_fmt = 0x73,
     .sense_key = 0x0B,
     .asc = 0x00,
     .ascq = 0x00,
     .ata_layout = ATA_REGS_DESCRIPTOR,
     .ata_error = 0x04,
     .ata_device = 0xE0,
     .ata_status = 0x51,
     .ata_count = 0x01},
    {.name = "desc_first_not_ata",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = desc_ata_second(),
     .sense_fmt = 0x72,
     .sense_key = 0x0B,
     .asc = 0x00,
     .ascq = 0x00},
    {.name = "desc_additional_length_0",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = desc_without_length(),
     .sense_fmt = 0x72,
     .sense_key = 0x01,
     .asc = 0x00,
     .ascq = 0x1D},
    {.name = "sense_longer_than_32",
     .masked_status = 0x01,
     .driver_status = 0x08,
     .sense = oversized_sense(),
     .sb_len_override = 64,
     .sense_fmt = 0x70,
     .sense_key = 0x01,
     .asc = 0x00,
     .ascq = 0x1D,
     .ata_layout = ATA_REGS_DESCRIPTOR,
     .ata_error = 0x00,
     .ata_device = 0x40,
     .ata_status = 0x50,
     .ata_count = 0x00},
    {.name = "host_time_out", .host_status = 0x03, .rc = -1, .err = ETIMEDOUT},
    {.name = "host_no_connect", .host_status = 0x01, .rc = -1, .err = EIO},
    {.name = "host_error_with_sense",
     .masked_status = 0x01,
     .host_status = 0x07,
     .driver_status = 0x08,
     .sense = fixed_sense(0x70, 0x06, 0x29, 0x00),
     .rc = -1,
     .err = EIO,
     .sense_fmt = 0x70,
     .sense_key = 0x06,
     .asc = 0x29,
     .ascq = 0x00},
    {.name = "driver_timeout", .driver_status = 0x06, .rc = -1, .err = ETIMEDOUT},
    {.name = "driver_error", .driver_status = 0x04, .rc = -1, .err = EIO},
    {.name = "driver_sense_and_timeout",
     .masked_status = 0x01,
     .driver_status = 0x0E,
     .sense = fixed_sense(0x70, 0x02, 0x04, 0x00),
     .rc = -1,
     .err = ETIMEDOUT,
     .sense_fmt = 0x70,
     .sense_key = 0x02,
     .asc = 0x04,
     .ascq = 0x00},
    {.name = "driver_suggest_bits_only",
     .masked_status = 0x01,
     .driver_status = 0x28,
     .sense = fixed_sense(0x70, 0x03, 0x11, 0x00),
     .sense_fmt = 0x70,
     .sense_key = 0x03,
     .asc = 0x11,
     .ascq = 0x00},
};

// Found by argument-dependent lookup, so it has to stay in the namespace of decode_case. Without
// it a failing case would be printed as raw bytes.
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
  req.ata = {ATA_REGS_NONE, KEEP, KEEP, KEEP, KEEP};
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
  EXPECT_EQ(req.ata.layout, c.ata_layout);
  EXPECT_EQ(req.ata.error, c.ata_error);
  EXPECT_EQ(req.ata.device, c.ata_device);
  EXPECT_EQ(req.ata.status, c.ata_status);
  EXPECT_EQ(req.ata.count, c.ata_count);
  // The raw bytes come back as well, at most 32 of them, whatever the format.
  const std::size_t n = std::min<std::size_t>(hdr.sb_len_wr, 32);
  ASSERT_EQ(req.sense_len, n);
  EXPECT_EQ(std::vector<std::uint8_t>(req.sense, req.sense + n),
            std::vector<std::uint8_t>(c.sense.begin(), c.sense.begin() + static_cast<long>(n)));
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeReply, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<decode_case>& i) {
                           // Test names end in the case's name instead of an index, for example
                           // Table/DecodeReply.FillsOnlyWhatTheReplyCarries/busy_no_sense.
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
  EXPECT_EQ(req.ata.layout, ATA_REGS_DESCRIPTOR);
  EXPECT_EQ(req.ata.error, 0x04);
  EXPECT_EQ(req.ata.status, 0x51);
}

// Every field of the record, in order, for comparing two records.
std::vector<long long> fields_of(const io_request& r) {
  std::vector<long long> v = {
      r.fd,         r.cdb_len,     r.dir,           r.data_len,    r.verbose,   r.timeout_ms,
      r.status,     r.host_status, r.driver_status, r.duration_ms, r.sense_fmt, r.sense_key,
      r.asc,        r.ascq,        r.resid,         r.ata.layout,  r.ata.error, r.ata.status,
      r.ata.device, r.ata.count,   r.sense_len};
  v.insert(v.end(), std::begin(r.sense), std::end(r.sense));
  return v;
}

// The ATA registers and the key of an answer, from each layout a SAT layer
// (or a Linux kernel) uses, as decode_sg_reply leaves them in the record.
struct registers_case {
  const char* name;
  std::vector<std::uint8_t> sense{};
  // Cases that expect no layout also expect zero registers, but the sense key can still be set.
  ata_reg_layout layout = ATA_REGS_NONE;
  std::uint8_t key = 0;
  std::uint8_t error = 0;
  std::uint8_t status = 0;
  std::uint8_t device = 0;
  std::uint8_t count = 0;
};

TEST(DecodeAtaRegisters, EveryAnswerLayout) {
  const registers_case cases[] = {
      {.name = "no_sense"},
      {.name = "descriptor_format",
       .sense = desc_sense(0x72, 0x01, 0x00, 0x1D, ata_descriptor(0x04, 0x40, 0x51)),
       .layout = ATA_REGS_DESCRIPTOR,
       .key = 0x01,
       .error = 0x04,
       .status = 0x51,
       .device = 0x40,
       .count = 0x01},
      {.name = "descriptor_behind_fixed",
       .sense = fixed_with_ata(0x01, 0x04, 0xA0, 0x51),
       .layout = ATA_REGS_DESCRIPTOR,
       .key = 0x01,
       .error = 0x04,
       .status = 0x51,
       .device = 0xA0},
      // A VALID fixed answer is decoded as fixed format: its key from byte 2.
      {.name = "sat_fixed_valid_f0",
       .sense = {0xF0, 0x00, 0x0B, 0x04, 0x51, 0x40, 0x01, 0x0A},
       .layout = ATA_REGS_FIXED,
       .key = 0x0B,
       .error = 0x04,
       .status = 0x51,
       .device = 0x40,
       .count = 0x01},
      {.name = "sat_fixed_valid_f1_success",
       .sense = {0xF1, 0x00, 0x01, 0x00, 0x50, 0x40, 0x02, 0x0A, 0, 0, 0, 0, 0x00, 0x1D},
       .layout = ATA_REGS_FIXED,
       .key = 0x01,
       .status = 0x50,
       .device = 0x40,
       .count = 0x02},
      {.name = "sat_fixed_valid_cut_short",
       .sense = {0xF0, 0x00, 0x0B, 0x04, 0x51, 0x40, 0x01},
       .key = 0x0B},
      {.name = "linux_6_1_fixed",
       .sense = {0x70, 0x00, 0x0B, 0, 0, 0, 0, 0x0A, 0x04, 0x51, 0x40, 0x01, 0, 0, 0, 0, 0, 0},
       .layout = ATA_REGS_LINUX_61,
       .key = 0x0B,
       .error = 0x04,
       .status = 0x51,
       .device = 0x40,
       .count = 0x01},
      {.name = "fixed_without_command_specific_bytes",
       .sense = {0x70, 0x00, 0x05, 0, 0, 0, 0, 0x00},
       .key = 0x05},
      {.name = "descriptor_of_another_kind_first", .sense = desc_ata_second(), .key = 0x0B},
      {.name = "unknown_response_code",
       .sense = {0x7F, 0x00, 0x01, 0x04, 0x51, 0x40, 0x01, 0x0A, 0x04, 0x51, 0x40, 0x01},
       .key = 0x02},
  };
  for (const registers_case& c : cases) {
    SCOPED_TRACE(c.name);
    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.masked_status = c.sense.empty() ? 0 : 0x01;
    hdr.sb_len_wr = static_cast<unsigned char>(c.sense.size());
    io_request req{};
    ASSERT_EQ(decode_sg_reply(&req, &hdr, c.sense.empty() ? nullptr : c.sense.data()), 0);
    const ata_registers& r = req.ata;
    EXPECT_EQ(r.layout, c.layout);
    EXPECT_EQ(req.sense_key, c.key);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.count, c.count);
  }
}

// A request sent again for another transfer shows only that transfer's
// answer: every [out] field cleared, every [in] field kept.
TEST(ClearIoResults, ClearsEveryResultAndKeepsTheCommand) {
  std::uint8_t cdb[10] = {0x3B};
  std::uint8_t data[4] = {};
  // Descriptor 5 is just a recognisable number; nothing is sent in this test.
  io_request req = make_io_request(5, cdb, 10, IO_DIR_TO_DEV, data, sizeof data, 120000);
  // The reference state: inputs set and results as make_io_request leaves them, taken before the
  // decoder writes anything.
  const io_request fresh = req;
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.masked_status = 0x01;
  hdr.resid = 3;
  const std::vector<std::uint8_t> sense = fixed_with_ata(0x01, 0x04, 0xA0, 0x51);
  hdr.sb_len_wr = static_cast<unsigned char>(sense.size());
  ASSERT_EQ(decode_sg_reply(&req, &hdr, sense.data()), 0);
  // Guards against an empty proof: had decoding changed nothing, the comparison after clearing
  // would pass without clearing anything.
  ASSERT_NE(fields_of(req), fields_of(fresh));
  clear_io_results(&req);
  EXPECT_EQ(fields_of(req), fields_of(fresh));
  // Compares addresses, not contents: the record must still point at the caller's own buffers.
  EXPECT_EQ(req.cdb, cdb);
  EXPECT_EQ(req.data, data);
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
    req.status = 0x5A;
    req.ata = {ATA_REGS_FIXED, 0x5A, 0x5A, 0x5A, 0x5A};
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
