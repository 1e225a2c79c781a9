// Sense decoding of send_io: an arbitrary completed sg_io_hdr (SCSI status,
// sense length, host and driver status, residual count) and arbitrary sense
// bytes, through decode_sg_reply, against a model of the decoding written
// here. The sense bytes sit in a heap block of exactly the reported length
// (at most 32), so a read past what the driver wrote is caught. Every result
// field starts at a value taken from the input, so a field written when it
// should have kept the caller's value shows.
#include <cerrno>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "sg/sg.h"

namespace {

constexpr std::size_t SENSE_MAX = 32;

struct reply_model {
  int rc = 0;
  int err = 0;
  io_request req{};
};

std::uint8_t at(const std::uint8_t* s, std::size_t n, std::size_t i) {
  return i < n ? s[i] : 0;
}

reply_model decode_model(const io_request& before, const sg_io_hdr_t& hdr,
                         const std::uint8_t* sense) {
  reply_model m;
  m.req = before;
  io_request& r = m.req;
  r.status = hdr.status;
  r.host_status = hdr.host_status;
  r.driver_status = hdr.driver_status;
  r.duration_ms = hdr.duration;
  r.sense_key = hdr.masked_status != 0 ? 2 : 0;
  r.resid = hdr.resid;
  const std::size_t n = hdr.sb_len_wr < SENSE_MAX ? hdr.sb_len_wr : SENSE_MAX;
  if (n > 0) {
    r.sense_fmt = sense[0];
    // Bit 7 is VALID: F0h and F1h are the fixed formats too.
    const std::uint8_t code = sense[0] & 0x7F;
    const bool valid = (sense[0] & 0x80) != 0;
    std::size_t ata_at = 0;
    if (code == 0x70 || code == 0x71) {
      r.sense_key = at(sense, n, 2) & 0x0F;
      r.asc = at(sense, n, 12);
      r.ascq = at(sense, n, 13);
      ata_at = 18;
    } else if (code == 0x72 || code == 0x73) {
      r.sense_key = at(sense, n, 1) & 0x0F;
      r.asc = at(sense, n, 2);
      r.ascq = at(sense, n, 3);
      ata_at = 8;
    }
    const bool descriptor = ata_at != 0 && at(sense, n, 7) != 0 && at(sense, n, ata_at) == 0x09 &&
                            at(sense, n, ata_at + 1) == 0x0C;
    const auto any = [&](std::size_t from) {
      return at(sense, n, from) != 0 || at(sense, n, from + 1) != 0 ||
             at(sense, n, from + 2) != 0 || at(sense, n, from + 3) != 0;
    };
    const bool fixed = ata_at == 18;
    if (descriptor) {
      r.ata = {ATA_REGS_DESCRIPTOR, at(sense, n, ata_at + 3), at(sense, n, ata_at + 13),
               at(sense, n, ata_at + 12), at(sense, n, ata_at + 5)};
    } else if (fixed && n >= 8 &&
               (valid || any(3) || (at(sense, n, 12) == 0 && at(sense, n, 13) == 0x1D))) {
      // SAT's fixed layout: ERROR, STATUS, DEVICE, COUNT in INFORMATION.
      r.ata = {ATA_REGS_FIXED, sense[3], sense[4], sense[5], sense[6]};
    } else if (fixed && n >= 12 && any(8)) {
      // Linux 6.1: ERROR, STATUS, DEVICE, COUNT in bytes 8 to 11.
      r.ata = {ATA_REGS_LINUX_61, sense[8], sense[9], sense[10], sense[11]};
    }
  }
  // The transport's verdict: a host error, or a driver status with more
  // than the sense-came-back bit and the retry advice bits, fails the
  // command.
  const unsigned fault = hdr.driver_status & 0xFF07u;
  if (hdr.host_status != 0 || fault != 0) {
    m.rc = -1;
    m.err = (hdr.host_status == 0x03 || fault == 0x06) ? ETIMEDOUT : EIO;
  }
  return m;
}

std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t i) {
  return i < size ? data[i] : 0;
}

}  // namespace

int fuzz_sense_decode(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t HEAD = 11;
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.masked_status = byte_at(data, size, 0);
  hdr.status = static_cast<unsigned char>(hdr.masked_status << 1);
  hdr.sb_len_wr = byte_at(data, size, 1);
  hdr.host_status =
      static_cast<unsigned short>(byte_at(data, size, 2) | byte_at(data, size, 3) << 8);
  hdr.driver_status =
      static_cast<unsigned short>(byte_at(data, size, 4) | byte_at(data, size, 5) << 8);
  std::uint32_t resid = 0;
  for (std::size_t i = 0; i < 4; ++i) resid |= std::uint32_t{byte_at(data, size, 6 + i)} << (8 * i);
  hdr.resid = static_cast<int>(resid);
  const std::uint8_t keep = byte_at(data, size, 10);

  // What the driver wrote: sb_len_wr bytes, the rest of a 32-byte buffer
  // being zero; only min(sb_len_wr, 32) are handed over.
  const std::size_t n = hdr.sb_len_wr < SENSE_MAX ? hdr.sb_len_wr : SENSE_MAX;
  std::unique_ptr<std::uint8_t[]> sense(new std::uint8_t[n == 0 ? 1 : n]);
  std::memset(sense.get(), 0, n == 0 ? 1 : n);
  for (std::size_t i = 0; i < n && HEAD + i < size; ++i) sense[i] = data[HEAD + i];

  const std::uint8_t cdb[6] = {};
  io_request req{};
  req.fd = 7;
  req.cdb = cdb;
  req.cdb_len = 6;
  req.dir = IO_DIR_FROM_DEV;
  req.data_len = 96;
  req.sense_fmt = keep;
  req.sense_key = keep;
  req.asc = keep;
  req.ascq = keep;
  req.resid = keep;
  req.ata = {static_cast<ata_reg_layout>(keep % 4), keep, keep, keep, keep};
  const io_request before = req;

  errno = 0;
  const int rc = decode_sg_reply(&req, &hdr, sense.get());
  const int err = errno;
  const reply_model want = decode_model(before, hdr, sense.get());

  FUZZ_CHECK(rc == want.rc);
  if (rc < 0) FUZZ_CHECK(err == want.err);
  FUZZ_CHECK(req.fd == before.fd && req.cdb == before.cdb && req.cdb_len == before.cdb_len);
  FUZZ_CHECK(req.dir == before.dir && req.data == before.data && req.data_len == before.data_len);
  FUZZ_CHECK(req.sense_fmt == want.req.sense_fmt);
  FUZZ_CHECK(req.sense_key == want.req.sense_key);
  FUZZ_CHECK(req.asc == want.req.asc);
  FUZZ_CHECK(req.ascq == want.req.ascq);
  FUZZ_CHECK(req.resid == want.req.resid);
  FUZZ_CHECK(req.status == want.req.status && req.host_status == want.req.host_status);
  FUZZ_CHECK(req.driver_status == want.req.driver_status);
  FUZZ_CHECK(req.ata.layout == want.req.ata.layout);
  FUZZ_CHECK(req.ata.error == want.req.ata.error);
  FUZZ_CHECK(req.ata.device == want.req.ata.device);
  FUZZ_CHECK(req.ata.status == want.req.ata.status);
  FUZZ_CHECK(req.ata.count == want.req.ata.count);
  return 0;
}

UCP_FUZZ_ENTRY(fuzz_sense_decode)
