// Identification of one drive and its listing line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ata/ata.h"
#include "build_config.h"
#include "driver/driver.h"
#include "sg/sg.h"

namespace {

constexpr std::uint32_t INQ_LEN = INQ_MIN_LEN;
constexpr std::size_t SCSI_LISTED_SERIAL = 8;  // a SCSI drive's listed serial is cut to this
static_assert(SERIAL_SIZE > IDENTIFY_SERIAL_LEN && REVISION_SIZE > IDENTIFY_FW_REV_LEN);
static_assert(SERIAL_SIZE > SCSI_LISTED_SERIAL);

// Copies one INQUIRY field, as received, into a cleared text.
template <const inquiry_field& F, std::size_t N>
void copy_field(char (&dst)[N], const std::uint8_t* inq) {
  static_assert(N > F.len, "room for the field and its terminator");
  std::memcpy(dst, inq + F.offset, F.len);
}

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src);
}

}  // namespace

int identify_drive(const run_settings& s, int fd, const char* dev, drive_identity& id,
                   std::string& failure) {
  std::uint8_t inq[INQ_LEN] = {};
  inq_answer inquiry{};
  // An INQUIRY the device did not answer (CHECK CONDITION, BUSY, no data)
  // leaves a buffer that says nothing of the device: a zeroed one reads as
  // a disk. Such a device is not identified, and gets no other command.
  if (send_inq(fd, inq, INQ_LEN, 0, &inquiry) < 0 || !inquiry_answered(inquiry)) {
    failure = print_line("Sending INQUIRY command to %s Failed", dev);
    return -1;
  }
  copy_field<INQ_VENDOR>(id.vendor, inq);
  copy_field<INQ_PRODUCT>(id.product, inq);
  trim_both(id.product);
  copy_field<INQ_REVISION>(id.revision, inq);
  id.device = inquiry_peripheral(inq, inquiry);

  std::memset(inq, 0, sizeof inq);
  inq_answer serial_answer{};
  if (send_inq(fd, inq, INQ_LEN, VPD_UNIT_SERIAL, &serial_answer) < 0) {
    failure = print_line("Sending INQUIRY VPD 0x80 command to %s Failed", dev);
    return -1;
  }
  // A page the drive refused holds no serial (the sg driver may hand back
  // bytes of the INQUIRY before): the serial stays empty.
  const std::size_t serial_len = std::min(unit_serial_length(inq, serial_answer), SERIAL_SIZE - 1);
  std::memcpy(id.serial, inq + SERIAL_PAGE_SERIAL, serial_len);

  // The door sends no ATA PASS-THROUGH to a device that is not a disk: such
  // a device answers neither form, and is a SCSI drive.
  const ata_device ata = ata_target(fd, id);
  std::uint8_t identify[ATA_IDENTIFY_LEN] = {};
  if (ata_identify(ata, identify, ATA_IDENTIFY_PT16) < 0 &&
      ata_identify(ata, identify, ATA_IDENTIFY_PT12) < 0) {
    id.drive_type = DRIVE_SCSI;
    id.trusted_computing = false;
    id.download_microcode = false;
  } else {
    id.drive_type = std::strncmp(id.vendor, "ATA", 3) == 0 ? DRIVE_ATA : DRIVE_ATA_VENDOR;
    // A translation layer's own serial and revision stay for a plain -i
    // listing without a rules file.
    const bool enumerating = (s.list_flags & (LIST_ENUM | LIST_ENUMP)) != 0;
    if (id.drive_type == DRIVE_ATA || enumerating || s.cfs_file) {
      std::memset(id.serial, 0, sizeof id.serial);
      identify_serial(identify, id.serial);
      std::memset(id.revision, 0, sizeof id.revision);
      identify_fw_revision(identify, id.revision);
      trim_both(id.revision);
    }
    id.trusted_computing = identify_trusted_computing(identify);
    id.download_microcode = identify_download_microcode(identify);
    id.download_caps = identify_download_capabilities(identify);
  }
  trim_both(id.serial);

  id.full_identity = true;
  std::uint64_t capacity = 0;
  if (get_full_mn_sz(ata, id.full_model, sizeof id.full_model, id.drive_type, &capacity) < 0) {
    copy_text(id.full_model, id.product);
    id.full_identity = false;
  }
  if (get_full_fw(ata, id.full_fw, sizeof id.full_fw, id.drive_type) < 0) {
    copy_text(id.full_fw, id.revision);
    id.full_identity = false;
  }
  return 0;
}

void list_drive(const run_settings& s, run_state& st, const char* dev, drive_identity& id) {
  if (std::strstr(id.full_model, MAKER_PREFIX) != nullptr &&
      (!s.trusted_only || id.trusted_computing)) {
    ++st.kv_count;
  }
  const bool service = (s.list_flags & LIST_ENUMP) != 0 && s.tmc_value == UCODEPUSH_SERVICE_CODE;
  const char* fw_column = service ? id.full_fw : id.revision;
  // -i alone shows a translation layer's own product as the model, for the
  // rest of this drive's handling too.
  if (s.list_flags == LIST_IDENT && id.drive_type == DRIVE_ATA_VENDOR) {
    copy_text(id.full_model, id.product);
  }
  if (id.drive_type == DRIVE_SCSI) id.serial[SCSI_LISTED_SERIAL] = '\0';
  std::printf("%-9s %s MN: %-23s SN: %-20s FW: %s\n", id.vendor, dev, id.full_model, id.serial,
              fw_column);
}
