// The door of every ATA command: the ATA PASS-THROUGH CDB built from named
// fields, the disk check, the sending, and how an answer is judged.
#include <cerrno>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/sg.h"

namespace {

// ACS STATUS register bits.
enum ata_status_bit : std::uint8_t {
  ATA_STATUS_ERR = 0x01,  // the command ended in an error
  ATA_STATUS_DF = 0x20,   // DEVICE FAULT
  ATA_STATUS_BSY = 0x80,  // BUSY
};

// SAT: byte 2 of both forms, and EXTEND in byte 1 of the 16-byte form.
enum sat_flag : std::uint8_t {
  SAT_CK_COND = 0x20,
  SAT_T_DIR_FROM_DEVICE = 0x08,
  SAT_BYT_BLOK = 0x04,
  SAT_T_LENGTH_IN_COUNT = 0x02,  // T_LENGTH 2: the length is in SECTOR COUNT
  SAT_EXTEND = 0x01,
};

std::uint8_t byte_of(std::uint64_t v, unsigned n) {
  return static_cast<std::uint8_t>(v >> (8 * n));
}

// Byte 2: OFF_LINE 0, CK_COND, T_DIR (from the device for PIO Data-In),
// BYT_BLOK, T_LENGTH (2 when data moves: the length is in SECTOR COUNT;
// 0 for none).
std::uint8_t transfer_byte(const ata_command& c) {
  std::uint8_t b = c.ck_cond ? SAT_CK_COND : 0;
  if (c.protocol == ATA_PROTOCOL_PIO_DATA_IN) b |= SAT_T_DIR_FROM_DEVICE;
  if (c.byt_blok) b |= SAT_BYT_BLOK;
  if (!c.data.empty()) b |= SAT_T_LENGTH_IN_COUNT;
  return b;
}

// The CDB of either form (SAT). ATA PASS-THROUGH(12):
//   0   0xA1     1  MULTIPLE_COUNT 0 (7:5), PROTOCOL (4:1)
//   2   OFF_LINE 0, CK_COND, T_DIR, BYT_BLOK, T_LENGTH
//   3   FEATURES 7:0    4  SECTOR COUNT 7:0
//   5-7 LBA LOW, MID, HIGH 7:0 (LBA 7:0, 15:8, 23:16)
//   8   DEVICE    9  COMMAND    10  reserved    11  CONTROL
// ATA PASS-THROUGH(16) gives each register field two bytes, its high byte
// (15:8) first, and EXTEND in byte 1:
//   0   0x85     1  MULTIPLE_COUNT 0, PROTOCOL, EXTEND    2  as above
//   3-4 FEATURES   5-6 SECTOR COUNT
//   7-8 LBA LOW (LBA 31:24, 7:0)   9-10 LBA MID (39:32, 15:8)   11-12 LBA HIGH (47:40, 23:16)
//   13  DEVICE    14  COMMAND    15  CONTROL
// Returns the CDB's length.
std::uint8_t build_cdb(const ata_command& c, std::uint8_t* cdb) {
  const ata_taskfile& t = c.tf;
  std::uint8_t n = 0;
  const auto field = [&](std::uint8_t high, std::uint8_t low) {
    if (c.cdb16) cdb[n++] = high;
    cdb[n++] = low;
  };
  cdb[n++] = c.cdb16 ? sat::OP_ATA_PASS_THROUGH_16 : sat::OP_ATA_PASS_THROUGH_12;
  cdb[n++] = static_cast<std::uint8_t>(c.protocol << 1 | (c.cdb16 && c.extend ? SAT_EXTEND : 0));
  cdb[n++] = transfer_byte(c);
  field(byte_of(t.features, 1), byte_of(t.features, 0));
  field(byte_of(t.count, 1), byte_of(t.count, 0));
  field(byte_of(t.lba, 3), byte_of(t.lba, 0));
  field(byte_of(t.lba, 4), byte_of(t.lba, 1));
  field(byte_of(t.lba, 5), byte_of(t.lba, 2));
  cdb[n++] = t.device;
  cdb[n++] = t.command;
  if (!c.cdb16) cdb[n++] = 0x00;  // reserved
  cdb[n++] = 0x00;                // CONTROL
  return n;
}

std::int8_t direction_of(const ata_command& c) {
  if (c.data.empty()) return IO_DIR_NONE;
  return c.protocol == ATA_PROTOCOL_PIO_DATA_IN ? IO_DIR_FROM_DEV : IO_DIR_TO_DEV;
}

// The answer holds the drive's STATUS register: one of the layouts, with a
// value there (a drive that answers has DRDY set; a layer that refuses the
// command itself, and other targets, leave those bytes 0).
bool carries_status(const ata_registers& a) {
  return a.layout != ATA_REGS_NONE && a.status != 0;
}

bool key_is_success(std::uint8_t key) {
  return key == SENSE_KEY_NO_SENSE || key == SENSE_KEY_RECOVERED_ERROR;
}

}  // namespace

bool takes_ata_pass_through(const peripheral& p) {
  return p.known && (p.type == PERIPHERAL_DIRECT_ACCESS || p.type == PERIPHERAL_HOST_MANAGED_ZONED);
}

ata_reply ata_pass_through(const ata_device& dev, const ata_command& cmd) {
  ata_reply r{};
  r.rc = -1;
  if (!takes_ata_pass_through(dev.type)) return r;

  std::uint8_t cdb[16] = {};
  const std::uint8_t cdb_len = build_cdb(cmd, cdb);
  io_request req = make_io_request(dev.fd, cdb, cdb_len, direction_of(cmd), cmd.data.data(),
                                   static_cast<std::uint32_t>(cmd.data.size()), cmd.timeout_ms);
  r.sent = true;
  r.rc = send_io_retry_ua(&req);
  r.err = r.rc < 0 ? errno : 0;
  r.sense_key = req.sense_key;
  r.asc = req.asc;
  r.ascq = req.ascq;
  r.regs = req.ata;
  r.resid = req.resid;
  r.data_arrived =
      req.data_len == 0 || req.resid < 0 || static_cast<std::uint32_t>(req.resid) < req.data_len;
  if (r.rc < 0) errno = r.err;
  return r;
}

bool ata_succeeded(const ata_reply& r) {
  if (!r.sent || r.rc < 0 || !key_is_success(r.sense_key)) return false;
  const ata_registers& a = r.regs;
  if (a.layout == ATA_REGS_LINUX_61) return true;
  if (a.error != 0) return false;
  if (a.layout != ATA_REGS_NONE && (a.status & (ATA_STATUS_ERR | ATA_STATUS_DF)) != 0) return false;
  return true;
}

bool identify_answered(const ata_reply& r) {
  if (!r.sent || r.rc < 0 || !r.data_arrived) return false;
  if (carries_status(r.regs)) {
    return (r.regs.status & (ATA_STATUS_BSY | ATA_STATUS_DF | ATA_STATUS_ERR)) == 0;
  }
  // Without the registers only a clean answer counts: RECOVERED ERROR is
  // the key of CK_COND's answer, which carries them.
  return r.sense_key == SENSE_KEY_NO_SENSE;
}
