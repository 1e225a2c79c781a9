// The sg handle and send_io: the one place that fills an sg_io_hdr and
// issues SG_IO.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sg/sg.h"

int debug_level = 0;

namespace {

constexpr int SG_MIN_VERSION = 30000;
constexpr unsigned char SG_SENSE_LEN = 32;

// SPC sense data response codes (byte 0): 70h and 71h the fixed format
// (current and deferred errors), 72h and 73h the descriptor format. Bit 7
// of a fixed-format code is VALID (INFORMATION holds a value): F0h and F1h
// are fixed format too.
constexpr std::uint8_t SENSE_VALID = 0x80;
bool is_fixed_format(std::uint8_t code) {
  const unsigned c = code & ~SENSE_VALID & 0xFFu;
  return c == 0x70 || c == 0x71;
}
bool is_descriptor_format(std::uint8_t code) {
  const unsigned c = code & ~SENSE_VALID & 0xFFu;
  return c == 0x72 || c == 0x73;
}
constexpr unsigned FIXED_SENSE_LEN = 18;  // SPC fixed format, ADDITIONAL SENSE LENGTH 10
constexpr unsigned DESC_SENSE_HEADER_LEN = 8;
// SAT fixed format with VALID set (libata since Linux 6.10 when D_SENSE is
// clear): the registers in INFORMATION, bytes 3 to 6.
constexpr unsigned FIXED_VALID_MIN_LEN = 8;  // through INFORMATION and its length byte
constexpr unsigned LINUX61_MIN_LEN = 12;     // through COMMAND-SPECIFIC INFORMATION

// SAT ATA Status Return sense data descriptor: code 0x09, additional length
// 0x0C; ERROR at byte 3, COUNT 7:0 at 5, DEVICE at 12, STATUS at 13.
constexpr std::uint8_t ATA_RETURN_DESC_CODE = 0x09;
constexpr std::uint8_t ATA_RETURN_DESC_LEN = 0x0C;

// Linux SCSI midlayer transport results, as the sg driver reports them.
constexpr unsigned short DID_TIME_OUT = 0x03;
constexpr unsigned short DRIVER_SENSE = 0x08;    // sense data came back: not a failure
constexpr unsigned short DRIVER_SUGGEST = 0xF0;  // advice bits: not a failure
constexpr unsigned short DRIVER_TIMEOUT = 0x06;

// Owns a descriptor until release(); closes it on every early return.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  ~fd_holder() {
    if (fd >= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Maps io_request::dir to the driver's direction; false when not understood.
bool map_direction(std::int8_t dir, int* out) {
  switch (dir) {
    case IO_DIR_BOTH:
      *out = SG_DXFER_TO_FROM_DEV;
      return true;
    case IO_DIR_FROM_DEV:
    case 1:
      *out = SG_DXFER_FROM_DEV;
      return true;
    case IO_DIR_TO_DEV:
    case 2:
      *out = SG_DXFER_TO_DEV;
      return true;
    case IO_DIR_NONE:
    case 0:
      *out = SG_DXFER_NONE;
      return true;
    default:
      return false;
  }
}

// Where an SPC sense format keeps the key, ASC and ASCQ, and where SAT puts
// an ATA Status Return descriptor: behind the 18 bytes of fixed-format
// sense, or first after the 8-byte descriptor-format header.
struct sense_layout {
  unsigned key;
  unsigned asc;
  unsigned ascq;
  unsigned ata_descriptor;
};
constexpr sense_layout FIXED_LAYOUT{2, 12, 13, FIXED_SENSE_LEN};
constexpr sense_layout DESC_LAYOUT{1, 2, 3, DESC_SENSE_HEADER_LEN};

// The layout of a sense response code, read with VALID masked; null for a
// code send_io does not decode.
const sense_layout* layout_of(std::uint8_t response_code) {
  if (is_fixed_format(response_code)) return &FIXED_LAYOUT;
  if (is_descriptor_format(response_code)) return &DESC_LAYOUT;
  return nullptr;
}

// Position of the ATA Status Return descriptor in zero-padded 32-byte sense
// s, or 0 when it has none.
unsigned ata_descriptor_at(const std::uint8_t* s) {
  const sense_layout* l = layout_of(s[0]);
  if (l == nullptr || s[7] == 0) return 0;  // ADDITIONAL SENSE LENGTH 0: nothing follows
  const unsigned pos = l->ata_descriptor;
  return s[pos] == ATA_RETURN_DESC_CODE && s[pos + 1] == ATA_RETURN_DESC_LEN ? pos : 0;
}

// True when any of the n bytes from p is not zero.
bool any_set(const std::uint8_t* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (p[i] != 0) return true;
  }
  return false;
}

// The ATA registers in zero-padded 32-byte sense s of n bytes, from
// whichever layout the SAT layer used. Fixed format has two: SAT's own
// (SAT-4 12.2.2.7: ERROR, STATUS, DEVICE, COUNT in INFORMATION, bytes 3-6;
// the LBA in COMMAND-SPECIFIC INFORMATION), with VALID set as libata gives
// it since Linux 6.10 or clear as other layers give it; and Linux 6.1's,
// VALID clear, the registers in bytes 8-11 and INFORMATION zero, for errors
// only (its CK_COND answer is always descriptor sense). They are told apart
// by what each carries: SAT's fills INFORMATION (a drive's STATUS is never
// 0) or answers ATA PASS THROUGH INFORMATION AVAILABLE (00h/1Dh); Linux
// 6.1's leaves INFORMATION zero. An ATA Status Return descriptor, in
// descriptor sense or behind the 18 bytes of fixed sense, says where the
// registers are by itself. Sense that shows none of these carries no
// registers.
ata_registers ata_registers_of(const std::uint8_t* s, unsigned n) {
  constexpr std::uint8_t ASC_NONE = 0x00, ASCQ_PASS_THROUGH_INFORMATION = 0x1D;
  ata_registers r{};
  const bool fixed = is_fixed_format(s[0]);
  const bool sat_fixed = fixed && n >= FIXED_VALID_MIN_LEN &&
                         ((s[0] & SENSE_VALID) != 0 || any_set(s + 3, 4) ||
                          (s[12] == ASC_NONE && s[13] == ASCQ_PASS_THROUGH_INFORMATION));
  if (const unsigned pos = ata_descriptor_at(s)) {
    r.layout = ATA_REGS_DESCRIPTOR;
    r.error = s[pos + 3];
    r.count = s[pos + 5];
    r.device = s[pos + 12];
    r.status = s[pos + 13];
  } else if (sat_fixed) {
    r.layout = ATA_REGS_FIXED;
    r.error = s[3];
    r.status = s[4];
    r.device = s[5];
    r.count = s[6];
  } else if (fixed && n >= LINUX61_MIN_LEN && any_set(s + 8, 4)) {
    r.layout = ATA_REGS_LINUX_61;
    r.error = s[8];
    r.status = s[9];
    r.device = s[10];
    r.count = s[11];
  }
  return r;
}

// The command trace: on or off for the whole run, and the path each open
// handle was opened with, for its lines.
bool trace_on = false;
struct traced_handle {
  int fd;
  std::string path;
};
std::vector<traced_handle> traced_handles;

void remember_path(int fd, const char* path) {
  if (!trace_on) return;
  traced_handles.push_back({fd, path});
}

void forget_path(int fd) {
  std::erase_if(traced_handles, [fd](const traced_handle& h) { return h.fd == fd; });
}

std::string device_name(int fd) {
  for (const traced_handle& h : traced_handles) {
    if (h.fd == fd) return h.path;
  }
  return "fd " + std::to_string(fd);
}

void append_hex(std::string& out, const std::uint8_t* bytes, unsigned n) {
  char two[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += two;
  }
}

const char* direction_name(int direction) {
  switch (direction) {
    case SG_DXFER_TO_DEV:
      return "to-dev";
    case SG_DXFER_FROM_DEV:
      return "from-dev";
    case SG_DXFER_TO_FROM_DEV:
      return "to-from-dev";
    default:
      return "none";
  }
}

// One trace line for a command sent: what went, how long it took, and the
// answer as the driver gave it and as it was decoded into req. errno is
// kept.
void trace_command(const io_request& req, const sg_io_hdr_t& hdr, double ms, int ioctl_errno) {
  const int saved = errno;
  std::string line = "trace: " + device_name(req.fd) + " cdb ";
  append_hex(line, req.cdb, req.cdb_len);
  char text[160];
  std::snprintf(text, sizeof text, "; %s %u bytes; %.3f ms", direction_name(hdr.dxfer_direction),
                hdr.dxfer_len, ms);
  line += text;
  if (ioctl_errno != 0) {
    line += "; SG_IO failed: ";
    line += std::strerror(ioctl_errno);
  } else {
    std::snprintf(text, sizeof text, "; status 0x%02x host 0x%02x driver 0x%02x resid %d",
                  static_cast<unsigned>(hdr.status), static_cast<unsigned>(hdr.host_status),
                  static_cast<unsigned>(hdr.driver_status), hdr.resid);
    line += text;
    if (req.sense_len > 0) {
      line += "; sense ";
      append_hex(line, req.sense, req.sense_len);
      std::snprintf(text, sizeof text, ": key 0x%x asc 0x%02x ascq 0x%02x",
                    static_cast<unsigned>(req.sense_key), static_cast<unsigned>(req.asc),
                    static_cast<unsigned>(req.ascq));
      line += text;
      const ata_registers& r = req.ata;
      if (r.layout != ATA_REGS_NONE) {
        std::snprintf(text, sizeof text,
                      "; ata error 0x%02x status 0x%02x device 0x%02x count 0x%02x",
                      static_cast<unsigned>(r.error), static_cast<unsigned>(r.status),
                      static_cast<unsigned>(r.device), static_cast<unsigned>(r.count));
        line += text;
      }
    }
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  errno = saved;
}

}  // namespace

void set_command_trace(bool on) {
  trace_on = on;
}

int get_sg_fd(const char* path) {
  fd_holder fd(::open(path, O_RDWR | O_NONBLOCK));
  if (fd.fd < 0) {
    const int reason = errno;
    perror("get_sg_fd");
    errno = reason;
    return -1;
  }
  int version = 0;
  const int rc = ::ioctl(fd.fd, SG_GET_VERSION_NUM, &version);
  if (rc < 0 || version < SG_MIN_VERSION) {
    // When the query worked and only the number is too low, errno would be
    // stale: name the real reason instead.
    const int reason = rc < 0 ? errno : ENOTSUP;
    // Written as shipped, the blank before the newline too: scripts match it.
    printf("%s: SG_GET_VERSION_NUM on %s failed \n", "get_sg_fd", path);
    errno = reason;
    perror("SG_GET_VERSION_NUM");
    errno = reason;
    return -1;  // the holder closes the handle
  }
  // One run per drive: every node of the drive finds it busy while this
  // handle is open.
  if (lock_drive(fd.fd, path) != 0) return -1;  // the holder closes the handle
  remember_path(fd.fd, path);
  return fd.release();
}

io_request make_io_request(int fd, const std::uint8_t* cdb, std::uint8_t cdb_len, std::int8_t dir,
                           void* data, std::uint32_t data_len, std::uint32_t timeout_ms) {
  io_request req{};
  req.fd = fd;
  req.cdb = cdb;
  req.cdb_len = cdb_len;
  req.dir = dir;
  req.data = data;
  req.data_len = data_len;
  req.verbose = debug_level > 0;
  req.timeout_ms = timeout_ms;
  return req;
}

void clear_io_results(io_request* req) {
  req->status = 0;
  req->host_status = req->driver_status = 0;
  req->duration_ms = 0;
  req->sense_fmt = req->sense_key = req->asc = req->ascq = 0;
  req->resid = 0;
  req->ata = ata_registers{};
  req->sense_len = 0;
  std::memset(req->sense, 0, sizeof req->sense);
}

int release_sg_fd(int fd) {
  forget_path(fd);
  // The drive is let go only once this handle no longer reaches it.
  const int rc = ::close(fd);
  unlock_drive(fd);
  return rc;
}

int decode_sg_reply(io_request* req, const sg_io_hdr_t* hdr, const std::uint8_t* sense) {
  req->status = hdr->status;
  req->host_status = hdr->host_status;
  req->driver_status = hdr->driver_status;
  req->duration_ms = hdr->duration;
  // SAM: any status other than GOOD counts as key 2 until sense says more.
  req->sense_key = hdr->masked_status != 0 ? 2 : 0;
  req->resid = hdr->resid;

  // Work on a zero-padded copy, so every fixed position below can be read
  // whatever length the driver reported.
  std::uint8_t s[SG_SENSE_LEN] = {};
  const unsigned n = sense != nullptr ? std::min<unsigned>(hdr->sb_len_wr, SG_SENSE_LEN) : 0;
  static_assert(sizeof req->sense == SG_SENSE_LEN);
  req->sense_len = static_cast<std::uint8_t>(n);
  if (n > 0) {
    std::memcpy(s, sense, n);
    std::memcpy(req->sense, s, n);
    req->sense_fmt = s[0];
    // A format we do not know keeps the status-derived key.
    if (const sense_layout* l = layout_of(s[0])) {
      req->sense_key = s[l->key] & 0x0F;
      req->asc = s[l->asc];
      req->ascq = s[l->ascq];
      const ata_registers regs = ata_registers_of(s, n);
      if (regs.layout != ATA_REGS_NONE) req->ata = regs;
    }
  }

  // The command may never have reached the device: a status of GOOD and no
  // sense then mean nothing. Judge the transport as the midlayer reports it.
  const unsigned driver_fault =
      hdr->driver_status & static_cast<unsigned short>(~(DRIVER_SENSE | DRIVER_SUGGEST));
  if (hdr->host_status != 0 || driver_fault != 0) {
    errno = (hdr->host_status == DID_TIME_OUT || driver_fault == DRIVER_TIMEOUT) ? ETIMEDOUT : EIO;
    return -1;
  }
  return 0;
}

int send_io(io_request* req) {
  sg_io_hdr_t hdr;
  std::uint8_t sense[SG_SENSE_LEN];
  std::memset(&hdr, 0, sizeof hdr);
  std::memset(sense, 0, sizeof sense);

  int direction = 0;
  if (!map_direction(req->dir, &direction)) {
    printf("%s Didn't understand direction\n", "send_io");
    return -1;
  }

  hdr.interface_id = 'S';
  hdr.dxfer_direction = direction;
  hdr.cmd_len = req->cdb_len;
  hdr.mx_sb_len = SG_SENSE_LEN;
  hdr.dxfer_len = req->data_len;
  hdr.dxferp = req->data;
  // The driver only reads the CDB; its header field is simply not const.
  hdr.cmdp = const_cast<std::uint8_t*>(req->cdb);
  hdr.sbp = sense;
  hdr.timeout = req->timeout_ms != 0 ? req->timeout_ms : SG_CMD_TIMEOUT_MS;

  const auto started =
      trace_on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const int rc = ::ioctl(req->fd, SG_IO, &hdr);
  const int ioctl_errno = rc < 0 ? errno : 0;
  double ms = 0;
  if (trace_on) {
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
             .count();
  }
  if (rc < 0) {
    if (trace_on) trace_command(*req, hdr, ms, ioctl_errno);
    errno = ioctl_errno;
    perror("send_io");
    // The header's outputs are still zero: this only records key 0, resid 0.
    decode_sg_reply(req, &hdr, sense);
    errno = ioctl_errno;
    return -1;
  }
  const int decoded = decode_sg_reply(req, &hdr, sense);
  if (trace_on) trace_command(*req, hdr, ms, 0);
  if (decoded < 0) {
    // perror may change errno (glibc reopens standard error; on a write-only
    // one it leaves EINVAL): callers name this failure again.
    const int saved = errno;
    perror("send_io");
    errno = saved;
    return -1;
  }
  return 0;
}

int send_io_retry_ua(io_request* req) {
  int rc = send_io(req);
  if (rc >= 0 && req->sense_key == SENSE_KEY_UNIT_ATTENTION) {
    clear_io_results(req);
    rc = send_io(req);
  }
  return rc;
}
