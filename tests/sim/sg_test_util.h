// Raw SG_IO for the simulator's own tests: a tiny sg_io_hdr client that is
// independent of the product's transport code, with the CDB builders and
// sense readers those tests share. Hex, images and the in-process fixture
// come from the test support library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/image.h"
#include "support/sim_inprocess.h"
#include "ucsim.h"

namespace simtest {

using bytes = std::vector<std::uint8_t>;

struct sg_result {
  int rc = 0;
  int err = 0;
  sg_io_hdr_t hdr{};
  bytes data;   // the whole host buffer after the call
  bytes sense;  // sb_len_wr bytes
};

// Sends one command. For SG_DXFER_FROM_DEV the buffer of `len` bytes starts
// filled with 0xEE so untouched bytes show.
inline sg_result sg(int fd, const bytes& cdb, int dir, std::size_t len, const bytes& out = {},
                    unsigned timeout_ms = 5000) {
  sg_result r;
  bytes buf = dir == SG_DXFER_TO_DEV ? out : bytes(len, 0xEE);
  if (dir == SG_DXFER_TO_DEV) len = out.size();
  std::uint8_t sense[64] = {};
  bytes c = cdb;
  r.hdr.interface_id = 'S';
  r.hdr.dxfer_direction = dir;
  r.hdr.cmd_len = static_cast<unsigned char>(c.size());
  r.hdr.mx_sb_len = 32;
  r.hdr.dxfer_len = static_cast<unsigned>(len);
  r.hdr.dxferp = buf.empty() ? nullptr : buf.data();
  r.hdr.cmdp = c.data();
  r.hdr.sbp = sense;
  r.hdr.timeout = timeout_ms;
  errno = 0;
  r.rc = ioctl(fd, SG_IO, &r.hdr);
  r.err = errno;
  r.data = buf;
  r.sense.assign(sense, sense + r.hdr.sb_len_wr);
  r.hdr.dxferp = nullptr;
  r.hdr.cmdp = nullptr;
  r.hdr.sbp = nullptr;
  return r;
}

inline sg_result sg_in(int fd, const bytes& cdb, std::size_t len) {
  return sg(fd, cdb, SG_DXFER_FROM_DEV, len);
}
inline sg_result sg_none(int fd, const bytes& cdb) {
  return sg(fd, cdb, SG_DXFER_NONE, 0);
}
inline sg_result sg_out(int fd, const bytes& cdb, const bytes& data) {
  return sg(fd, cdb, SG_DXFER_TO_DEV, data.size(), data);
}

// Sense key / ASC / ASCQ from fixed (70h/71h) or descriptor (72h/73h) sense.
struct kcq {
  int key = -1, asc = -1, ascq = -1;
  bool operator==(const kcq&) const = default;
};
inline kcq decode(const bytes& s) {
  if (s.size() >= 14 && (s[0] & 0x7E) == 0x70) return {s[2] & 0x0F, s[12], s[13]};
  if (s.size() >= 4 && (s[0] & 0x7E) == 0x72) return {s[1] & 0x0F, s[2], s[3]};
  return {};
}
inline std::ostream& operator<<(std::ostream& o, const kcq& k) {
  return o << "key " << k.key << " asc " << k.asc << " ascq " << k.ascq;
}

inline std::string text(const bytes& b, std::size_t from, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// ATA string rule, read side: exchange the two bytes of each word.
inline std::string ata_text(const bytes& id, std::size_t from, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; k += 2) {
    s.push_back(static_cast<char>(id[from + k + 1]));
    s.push_back(static_cast<char>(id[from + k]));
  }
  return s;
}

// Loads a fixture into the in-process simulator; fails the test if invalid.
inline void load(const nlohmann::json& fx) {
  ASSERT_TRUE(sim_inprocess::load(fx));
}
using sim_inprocess::take_log;

// An open descriptor, closed at the end of the scope.
struct fd_guard {
  int fd = -1;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

inline int open_dev(const char* path) {
  return ::open(path, O_RDWR | O_NONBLOCK);
}

// CDB builders used by several tests.
inline bytes inquiry_cdb(std::uint8_t evpd, std::uint8_t page, std::uint16_t alloc) {
  return {0x12, evpd, page, static_cast<std::uint8_t>(alloc >> 8), static_cast<std::uint8_t>(alloc),
          0x00};
}
inline bytes write_buffer_cdb(std::uint8_t mode, std::uint32_t offset, std::uint32_t len) {
  return {0x3B,
          mode,
          0x00,
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len),
          0x00};
}
// ATA PASS-THROUGH(12) DOWNLOAD MICROCODE, PIO Data-Out, CK_COND, T_DIR 0,
// BYT_BLOK 1, T_LENGTH 2.
inline bytes download_cdb(std::uint8_t sub, std::uint16_t blocks, std::uint16_t offset) {
  return {0xA1,
          0x0A,
          0x26,
          sub,
          static_cast<std::uint8_t>(blocks),
          static_cast<std::uint8_t>(blocks >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(offset >> 8),
          0x40,
          0x92,
          0x00,
          0x00};
}
inline const bytes identify16 = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x00, 0xEC, 0};
inline const bytes identify12 = {0xA1, 0x08, 0x0A, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0};
inline const bytes identify12_ck = {0xA1, 0x08, 0x2A, 0, 1, 0, 0, 0, 0x40, 0xEC, 0, 0};
inline const bytes tur = {0, 0, 0, 0, 0, 0};

}  // namespace simtest
