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

ata_command sat::identify_command(std::uint8_t* buf, bool cdb16, bool ck_cond) {
  ata_command c{};
  c.tf.count = 1;
  c.tf.device = cdb16 ? 0x00 : sat::ATA_DEVICE_LBA;
  c.tf.command = sat::ATA_IDENTIFY_DEVICE;
  c.protocol = ATA_PROTOCOL_PIO_DATA_IN;
  c.cdb16 = cdb16;
  c.ck_cond = ck_cond;
  c.byt_blok = cdb16;
  c.data = std::span<std::uint8_t>(buf, ATA_IDENTIFY_LEN);
  return c;
}

int ata_identify(const ata_device& dev, std::uint8_t* buf, int variant) {
  if (buf == nullptr) return -1;
  std::memset(buf, 0, ATA_IDENTIFY_LEN);
  const bool use12 = (variant & 1) != 0;
  const ata_reply r = ata_pass_through(dev, sat::identify_command(buf, !use12, false));
  if (r.rc < 0) return r.rc;
  return identify_answered(r) ? r.rc : -1;
}

int model_from_identify(const std::uint8_t* identify, char* pdata, std::uint32_t len,
                        std::uint64_t* capacity) {
  if (identify == nullptr || pdata == nullptr || len < FULL_MN_MIN_LEN) return -1;
  std::memset(pdata, 0, len);

  if (capacity != nullptr) {
    if ((ata_word(identify, sat::ID_COMMAND_SET_WORD) & SUPPORTS_LBA48) != 0) {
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

int get_full_mn_sz(const ata_device& dev, char* pdata, std::uint32_t len, drive_type type,
                   std::uint64_t* capacity) {
  if (pdata == nullptr || len < FULL_MN_MIN_LEN) {
    fprintf(stderr, "%s: pdata must be a valid pointer to a buffer of at least %d bytes",
            "get_full_mn_sz", static_cast<int>(FULL_MN_MIN_LEN));
    return -1;
  }
  if (type == DRIVE_SCSI) return -1;
  std::memset(pdata, 0, len);

  // CK_COND makes the SAT layer answer with CHECK CONDITION, RECOVERED ERROR
  // and the ATA registers; any other answer brought no IDENTIFY data (a
  // layer without the 12-byte form refuses it with ILLEGAL REQUEST).
  std::uint8_t buf[ATA_IDENTIFY_LEN] = {};
  const ata_reply r = ata_pass_through(dev, sat::identify_command(buf, false, true));
  if (r.rc < 0) return r.rc;
  if (!identify_answered(r)) return -1;
  return model_from_identify(buf, pdata, len, capacity);
}
