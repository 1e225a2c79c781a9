// The door of every ATA command: the ATA PASS-THROUGH CDB built from named
// fields, the disk check, the sending, and how an answer is judged.
#include <cerrno>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/sg.h"

namespace {

// ACS STATUS register: ERR (bit 0), DEVICE FAULT (bit 5), BUSY (bit 7).
constexpr std::uint8_t ATA_STATUS_ERR = 0x01;
constexpr std::uint8_t ATA_STATUS_DF = 0x20;
constexpr std::uint8_t ATA_STATUS_BSY = 0x80;

// SAT byte 2 of both forms.
constexpr std::uint8_t SAT_CK_COND = 0x20;
constexpr std::uint8_t SAT_T_DIR_FROM_DEVICE = 0x08;
constexpr std::uint8_t SAT_BYT_BLOK = 0x04;
constexpr std::uint8_t SAT_T_LENGTH_IN_COUNT = 0x02;  // T_LENGTH 2: the length is in SECTOR COUNT
constexpr std::uint8_t SAT_EXTEND = 0x01;              // (16), byte 1 bit 0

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

// ATA PASS-THROUGH(12), SAT:
//   0   0xA1 operation code
//   1   MULTIPLE_COUNT 0 (7:5), PROTOCOL (4:1)
//   2   OFF_LINE, CK_COND, T_DIR, BYT_BLOK, T_LENGTH
//   3   FEATURES 7:0       4  SECTOR COUNT 7:0
//   5   LBA LOW 7:0        6  LBA MID 7:0       7  LBA HIGH 7:0
//   8   DEVICE             9  COMMAND
//   10  reserved           11 CONTROL
void build_cdb12(const ata_command& c, std::uint8_t* cdb) {
  const ata_taskfile& t = c.tf;
  cdb[0] = sat::OP_ATA_PASS_THROUGH_12;
  cdb[1] = static_cast<std::uint8_t>(c.protocol << 1);
  cdb[2] = transfer_byte(c);
  cdb[3] = byte_of(t.features, 0);
  cdb[4] = byte_of(t.count, 0);
  cdb[5] = byte_of(t.lba, 0);
  cdb[6] = byte_of(t.lba, 1);
  cdb[7] = byte_of(t.lba, 2);
  cdb[8] = t.device;
  cdb[9] = t.command;
  cdb[10] = 0x00;
  cdb[11] = 0x00;
}

// ATA PASS-THROUGH(16), SAT:
//   0      0x85 operation code
//   1      MULTIPLE_COUNT 0 (7:5), PROTOCOL (4:1), EXTEND (0)
//   2      OFF_LINE, CK_COND, T_DIR, BYT_BLOK, T_LENGTH
//   3-4    FEATURES 15:8, 7:0
//   5-6    SECTOR COUNT 15:8, 7:0
//   7-8    LBA LOW: LBA 31:24 (15:8 of the field), LBA 7:0
//   9-10   LBA MID: LBA 39:32, LBA 15:8
//   11-12  LBA HIGH: LBA 47:40, LBA 23:16
//   13     DEVICE     14 COMMAND     15 CONTROL
void build_cdb16(const ata_command& c, std::uint8_t* cdb) {
  const ata_taskfile& t = c.tf;
  cdb[0] = sat::OP_ATA_PASS_THROUGH_16;
  cdb[1] = static_cast<std::uint8_t>(c.protocol << 1 | (c.extend ? SAT_EXTEND : 0));
  cdb[2] = transfer_byte(c);
  cdb[3] = byte_of(t.features, 1);
  cdb[4] = byte_of(t.features, 0);
  cdb[5] = byte_of(t.count, 1);
  cdb[6] = byte_of(t.count, 0);
  cdb[7] = byte_of(t.lba, 3);
  cdb[8] = byte_of(t.lba, 0);
  cdb[9] = byte_of(t.lba, 4);
  cdb[10] = byte_of(t.lba, 1);
  cdb[11] = byte_of(t.lba, 5);
  cdb[12] = byte_of(t.lba, 2);
  cdb[13] = t.device;
  cdb[14] = t.command;
  cdb[15] = 0x00;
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
  return p.known && p.type == PERIPHERAL_DIRECT_ACCESS;
}

ata_reply ata_pass_through(const ata_device& dev, const ata_command& cmd) {
  ata_reply r{};
  r.rc = -1;
  if (!takes_ata_pass_through(dev.type)) return r;

  std::uint8_t cdb[16] = {};
  if (cmd.cdb16) {
    build_cdb16(cmd, cdb);
  } else {
    build_cdb12(cmd, cdb);
  }
  io_request req = make_io_request(dev.fd, cdb, cmd.cdb16 ? 16 : 12, direction_of(cmd),
                                   cmd.data.data(), static_cast<std::uint32_t>(cmd.data.size()),
                                   cmd.timeout_ms);
  r.sent = true;
  r.rc = send_io_retry_ua(&req);
  r.err = r.rc < 0 ? errno : 0;
  r.sense_key = req.sense_key;
  r.asc = req.asc;
  r.ascq = req.ascq;
  r.regs = req.ata;
  r.data_arrived = req.data_len == 0 || req.resid < 0 ||
                   static_cast<std::uint32_t>(req.resid) < req.data_len;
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
  return key_is_success(r.sense_key);
}
