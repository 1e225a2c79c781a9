// What a SCSI drive and the host path say they can take, asked before a
// download: REPORT SUPPORTED OPERATION CODES, READ BUFFER's descriptor, the
// Extended INQUIRY Data page's decoding, and the host's largest transfer.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sg/sg.h"

namespace {

constexpr std::uint8_t OP_MAINTENANCE_IN = 0xA3;
constexpr std::uint8_t SA_REPORT_SUPPORTED_OPCODES = 0x0C;
constexpr std::uint8_t RSOC_RCTD = 0x80;               // byte 2 bit 7: return timeouts descriptor
constexpr std::uint8_t RSOC_ONE_COMMAND = 0x01;        // REPORTING OPTIONS 001b
constexpr std::uint32_t RSOC_ALLOCATION = 64;          // header, CDB usage data, timeouts
constexpr std::uint32_t RSOC_HEADER = 4;               // bytes 0-3 before CDB USAGE DATA
constexpr std::uint32_t TIMEOUTS_DESCRIPTOR_LEN = 12;  // DESCRIPTOR LENGTH 000Ah + 2
constexpr std::uint8_t OP_READ_BUFFER = 0x3C;
constexpr std::uint8_t READ_BUFFER_MODE_DESCRIPTOR = 0x03;
constexpr std::uint32_t READ_BUFFER_DESCRIPTOR_LEN = 4;
constexpr std::uint32_t EXTENDED_INQUIRY_MIN = 5;  // through byte 4

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Bytes a data-in command received: the allocation length less resid; a
// resid outside 0..asked says nothing.
std::uint32_t received(const io_request& req) {
  const bool known = req.resid >= 0 && static_cast<std::uint32_t>(req.resid) <= req.data_len;
  return known ? req.data_len - static_cast<std::uint32_t>(req.resid) : req.data_len;
}

// GOOD with data: the drive carried the command out.
bool answered(const io_request& req) {
  return req.status == SCSI_STATUS_GOOD && req.sense_key == SENSE_KEY_NO_SENSE;
}

}  // namespace

rsoc_answer decode_rsoc_one_command(const std::uint8_t* data, std::uint32_t len) {
  rsoc_answer a{};
  if (data == nullptr || len < RSOC_HEADER) return a;
  // SPC-5 REPORT SUPPORTED OPERATION CODES, one_command parameter data:
  //   1     CTDP (bit 7), SUPPORT (bits 2:0)
  //   2..3  CDB SIZE
  //   4..   CDB USAGE DATA, CDB SIZE bytes
  //   then, with CTDP, the command timeouts descriptor (SPC-5, Command timeouts descriptor):
  //   0..1  DESCRIPTOR LENGTH (000Ah)   3  COMMAND SPECIFIC
  //   4..7  NOMINAL COMMAND PROCESSING TIMEOUT   8..11  RECOMMENDED COMMAND TIMEOUT
  a.reported = true;
  a.support = data[1] & 0x07;
  const bool ctdp = (data[1] & 0x80) != 0;
  const std::uint32_t cdb_size = std::uint32_t{data[2]} << 8 | data[3];
  const std::uint32_t at = RSOC_HEADER + cdb_size;
  if (ctdp && len >= at + TIMEOUTS_DESCRIPTOR_LEN) {
    a.timeouts = true;
    a.nominal_s = get_be32(data + at + 4);
    a.recommended_s = get_be32(data + at + 8);
  }
  return a;
}

int send_rsoc_one_command(int fd, std::uint8_t opcode, rsoc_answer* out) {
  // REPORT SUPPORTED OPERATION CODES, SPC-5 (MAINTENANCE IN):
  //   0     0xA3 operation code     1  SERVICE ACTION 0Ch (bits 4:0)
  //   2     RCTD (bit 7), REPORTING OPTIONS (bits 2:0)
  //   3     REQUESTED OPERATION CODE    4..5  REQUESTED SERVICE ACTION 0
  //   6..9  ALLOCATION LENGTH, big-endian    10  reserved    11  CONTROL
  const std::uint8_t cdb[12] = {OP_MAINTENANCE_IN,
                                SA_REPORT_SUPPORTED_OPCODES,
                                RSOC_RCTD | RSOC_ONE_COMMAND,
                                opcode,
                                0x00,
                                0x00,
                                0x00,
                                0x00,
                                0x00,
                                static_cast<std::uint8_t>(RSOC_ALLOCATION),
                                0x00,
                                0x00};
  std::uint8_t data[RSOC_ALLOCATION] = {};
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_FROM_DEV, data, sizeof data);
  const int rc = send_io_retry_ua(&req);
  *out = rc >= 0 && answered(req) ? decode_rsoc_one_command(data, received(req)) : rsoc_answer{};
  return rc;
}

std::uint8_t extended_inquiry_activation(const std::uint8_t* page, const inq_answer& answer) {
  if (page == nullptr || answer.status != SCSI_STATUS_GOOD || answer.sense_key != 0 ||
      answer.received < EXTENDED_INQUIRY_MIN || page[1] != VPD_EXTENDED_INQUIRY) {
    return ACTIVATE_NOT_SAID;
  }
  // SPC-5 Extended INQUIRY Data VPD page, byte 4: ACTIVATE MICROCODE (bits 7:6), SPT (5:3),
  // GRD_CHK, APP_CHK, REF_CHK.
  return static_cast<std::uint8_t>(page[4] >> 6);
}

read_buffer_descriptor decode_read_buffer_descriptor(const std::uint8_t* data, std::uint32_t len) {
  read_buffer_descriptor d{};
  if (data == nullptr || len < READ_BUFFER_DESCRIPTOR_LEN) return d;
  // SPC-5 READ BUFFER, descriptor mode: byte 0 OFFSET BOUNDARY, bytes 1..3 BUFFER CAPACITY.
  d.reported = true;
  d.offset_boundary = data[0];
  d.capacity = std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
  return d;
}

int send_read_buffer_descriptor(int fd, std::uint8_t buffer_id, read_buffer_descriptor* out) {
  // READ BUFFER(10), SPC-5:
  //   0     0x3C operation code    1  MODE 03h (descriptor)    2  BUFFER ID
  //   3..5  BUFFER OFFSET 0    6..8  ALLOCATION LENGTH 4    9  CONTROL
  const std::uint8_t cdb[10] = {OP_READ_BUFFER,
                                READ_BUFFER_MODE_DESCRIPTOR,
                                buffer_id,
                                0,
                                0,
                                0,
                                0,
                                0,
                                static_cast<std::uint8_t>(READ_BUFFER_DESCRIPTOR_LEN),
                                0};
  std::uint8_t data[READ_BUFFER_DESCRIPTOR_LEN] = {};
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_FROM_DEV, data, sizeof data);
  const int rc = send_io_retry_ua(&req);
  *out = rc >= 0 && answered(req) ? decode_read_buffer_descriptor(data, received(req))
                                  : read_buffer_descriptor{};
  return rc;
}

namespace {

// The queue's max_hw_sectors_kb in sysfs, through the block device of the
// sg node's SCSI device (/sys/dev/char/MAJ:MIN/device/block/NAME/queue):
// the most one SG_IO command carries. 0 when the node has none.
std::uint64_t sysfs_max_hw_bytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  char dir[96];
  std::snprintf(dir, sizeof dir, "/sys/dev/char/%u:%u/device/block", major(st.st_rdev),
                minor(st.st_rdev));
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  std::string name;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      name = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (name.empty()) return 0;
  const std::string path = std::string(dir) + "/" + name + "/queue/max_hw_sectors_kb";
  const int q = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (q < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(q, text, sizeof text - 1);
  ::close(q);
  if (n <= 0) return 0;
  const unsigned long long kb = std::strtoull(text, nullptr, 10);
  return kb * 1024;
}

}  // namespace

int sg_host_max_transfer(int fd, std::uint32_t* bytes) {
  const int saved = errno;
  if (const std::uint64_t hw = sysfs_max_hw_bytes(fd); hw != 0) {
    errno = saved;
    *bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(hw, UINT32_MAX));
    return 0;
  }
  errno = saved;
  // Without a queue in sysfs: the sg driver answers BLKSECTGET with
  // max_sectors_bytes(), the queue's max_sectors shifted to bytes (capped
  // at INT_MAX), which may be less than what SG_IO carries.
  int value = 0;
  if (::ioctl(fd, BLKSECTGET, &value) != 0) return -1;
  if (value <= 0) {
    errno = EINVAL;
    return -1;
  }
  *bytes = static_cast<std::uint32_t>(value);
  return 0;
}
