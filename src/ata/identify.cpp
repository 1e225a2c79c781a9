// IDENTIFY DEVICE through ATA PASS-THROUGH, the model number and capacity.
#include <cstdio>
#include <cstring>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/bytes.h"
#include "sg/sg.h"

namespace {

constexpr std::uint16_t SUPPORTS_LBA48 = 1u << 10;  // ACS word 83 bit 10: 48-bit Address
constexpr std::size_t BYTE_LBA28_CAPACITY = 120;    // words 60-61
constexpr std::size_t BYTE_LBA48_CAPACITY = 200;    // words 100-103

}  // namespace

int ata_identify(int fd, std::uint8_t* buf, int variant) {
  if (buf == nullptr) return -1;
  std::memset(buf, 0, ATA_IDENTIFY_LEN);

  // ATA PASS-THROUGH(16), SAT:
  //   0      0x85 operation code
  //   1      0x08 MULTIPLE_COUNT 0, PROTOCOL 4 (PIO Data-In), EXTEND 0
  //   2      0x0E OFF_LINE 0, CK_COND 0, T_DIR 1 (from the device),
  //               BYT_BLOK 1 (length in blocks), T_LENGTH 2 (SECTOR COUNT)
  //   3-4    FEATURES 15:8, 7:0 = 0
  //   5-6    SECTOR COUNT 15:8 = 0, 7:0 = 1 (one block)
  //   7-12   LBA LOW, MID, HIGH (15:8, 7:0 each) = 0
  //   13     DEVICE 0x00
  //   14     COMMAND 0xEC IDENTIFY DEVICE
  //   15     CONTROL 0x00
  const std::uint8_t cdb16[16] = {sat::OP_ATA_PASS_THROUGH_16,
                                  0x08,
                                  0x0E,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x01,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  0x00,
                                  sat::ATA_IDENTIFY_DEVICE,
                                  0x00};
  // ATA PASS-THROUGH(12), SAT:
  //   0   0xA1 operation code
  //   1   0x08 MULTIPLE_COUNT 0, PROTOCOL 4 (PIO Data-In)
  //   2   0x0A OFF_LINE 0, CK_COND 0, T_DIR 1, BYT_BLOK 0 (length in bytes),
  //            T_LENGTH 2 (SECTOR COUNT)
  //   3   FEATURES 0, 4 SECTOR COUNT 1, 5-7 LBA LOW/MID/HIGH 0
  //   8   DEVICE 0x40
  //   9   COMMAND 0xEC IDENTIFY DEVICE
  //   10  reserved, 11 CONTROL
  const std::uint8_t cdb12[12] = {
      sat::OP_ATA_PASS_THROUGH_12, 0x08, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, sat::ATA_DEVICE_LBA,
      sat::ATA_IDENTIFY_DEVICE,    0x00, 0x00};
  const bool use12 = (variant & 1) != 0;

  io_request req = make_io_request(fd, use12 ? cdb12 : cdb16, use12 ? 12 : 16, IO_DIR_FROM_DEV, buf,
                                   ATA_IDENTIFY_LEN);
  const int rc = send_io_retry_ua(&req);
  if (rc < 0) return rc;
  if (!sat::identify_answered(rc, req)) return -1;
  return rc;
}

int model_from_identify(const std::uint8_t* identify, char* pdata, std::uint32_t len,
                        std::uint64_t* capacity) {
  if (identify == nullptr || pdata == nullptr || len < FULL_MN_MIN_LEN) return -1;
  std::memset(pdata, 0, len);

  if (capacity != nullptr) {
    if ((ata_word(identify, sat::ID_COMMANDS_SUPPORTED_WORD) & SUPPORTS_LBA48) != 0) {
      *capacity = get_le64(identify + BYTE_LBA48_CAPACITY);
    } else {
      *capacity = get_le32(identify + BYTE_LBA28_CAPACITY);
    }
  }

  // pdata[40] stays zero: the text is at most 40 characters and ends at the
  // first zero byte of the field.
  ata_string(pdata, sat::identify_field(identify, sat::ID_MODEL_WORD), sat::ID_MODEL_WORDS);
  const std::size_t whole = std::strlen(pdata);
  std::size_t lead = 0;
  while (lead < whole && sat::is_blank(static_cast<std::uint8_t>(pdata[lead]))) ++lead;
  std::size_t n = whole - lead;
  std::memmove(pdata, pdata + lead, n);
  while (n > 0 && sat::is_blank(static_cast<std::uint8_t>(pdata[n - 1]))) --n;
  // Zero everything behind the kept text, so no moved, trimmed or cut-off
  // byte stays behind the terminator.
  std::memset(pdata + n, 0, len - n);
  return static_cast<int>(n);
}

int get_full_mn_sz(int fd, char* pdata, std::uint32_t len, drive_type type,
                   std::uint64_t* capacity) {
  if (pdata == nullptr || len < FULL_MN_MIN_LEN) {
    fprintf(stderr, "%s: pdata must be a valid pointer to a buffer of at least %d bytes",
            "get_full_mn_sz", static_cast<int>(FULL_MN_MIN_LEN));
    return -1;
  }
  if (type == DRIVE_SCSI) return -1;
  std::memset(pdata, 0, len);

  std::uint8_t buf[ATA_IDENTIFY_LEN] = {};
  std::uint8_t cdb[12];
  sat::build_identify12_ck(cdb);
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_FROM_DEV, buf, ATA_IDENTIFY_LEN);
  // CK_COND makes the SAT layer answer with CHECK CONDITION, RECOVERED ERROR
  // and the ATA registers; any other answer brought no IDENTIFY data (a
  // layer without the 12-byte form refuses it with ILLEGAL REQUEST).
  const int rc = send_io_retry_ua(&req);
  if (rc < 0) return rc;
  if (!sat::identify_answered(rc, req)) return -1;
  return model_from_identify(buf, pdata, len, capacity);
}
