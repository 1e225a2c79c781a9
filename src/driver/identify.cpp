// Identification of one drive and its listing line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ata/ata.h"
#include "build_config.h"
#include "driver/driver.h"
#include "sg/sg.h"

int current_sg_fd = -1;

namespace {

constexpr std::uint32_t INQ_LEN = 96;
constexpr std::uint8_t VPD_UNIT_SERIAL = 0x80;
constexpr int PT16 = 2;  // ata_identify variant: ATA PASS-THROUGH(16)
constexpr int PT12 = 1;  // ata_identify variant: ATA PASS-THROUGH(12)

// The failure rule: outside an iterating run a bad device ends the run.
int drive_failed(const run_settings& s) {
  if (!is_iterating_run(s)) std::exit(EXIT_INVALID_DEVICE);
  return -1;
}

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src);
}

}  // namespace

int identify_drive(const run_settings& s, const std::string& path, drive_identity& id) {
  const char* dev = path.c_str();
  current_sg_fd = get_sg_fd(dev);
  if (current_sg_fd < 0) {
    std::printf("Error: Could not open handle to %s\n", dev);
    return drive_failed(s);
  }

  std::uint8_t inq[INQ_LEN] = {};
  if (send_inq(current_sg_fd, inq, INQ_LEN, 0) < 0) {
    std::printf("Sending INQUIRY command to %s Failed\n", dev);
    return drive_failed(s);
  }
  // SPC standard INQUIRY data: vendor 8-15, product 16-31, revision 32-35.
  std::memcpy(id.vendor, inq + 8, 8);
  std::memcpy(id.product, inq + 16, 16);
  trim_both(id.product);
  std::memcpy(id.revision, inq + 32, 4);

  std::memset(inq, 0, sizeof inq);
  if (send_inq(current_sg_fd, inq, INQ_LEN, VPD_UNIT_SERIAL) < 0) {
    std::printf("Sending INQUIRY VPD 0x80 command to %s Failed\n", dev);
    return drive_failed(s);
  }
  // Unit Serial Number page: the serial starts at byte 4; byte 3 is the low
  // byte of the page length.
  const std::size_t serial_len = inq[3] > 20 ? 20 : inq[3];
  std::memcpy(id.serial, inq + 4, serial_len);

  std::uint8_t identify[ATA_IDENTIFY_LEN] = {};
  if (ata_identify(current_sg_fd, identify, PT16) < 0 &&
      ata_identify(current_sg_fd, identify, PT12) < 0) {
    id.drive_type = DRIVE_SCSI;
    id.trusted_computing = false;
  } else {
    id.drive_type = std::strncmp(id.vendor, "ATA", 3) == 0 ? DRIVE_ATA : DRIVE_ATA_VENDOR;
    if (id.drive_type == DRIVE_ATA || s.list_flags > LIST_IDENT || s.cfs_file) {
      // ACS: serial number words 10-19, firmware revision words 23-26.
      std::memset(id.serial, 0, sizeof id.serial);
      ata_string(id.serial, identify + 20, 10);
      std::memset(id.revision, 0, sizeof id.revision);
      ata_string(id.revision, identify + 46, 4);
      trim_both(id.revision);
    }
    // ACS: word 48 bit 0, Trusted Computing feature set supported.
    id.trusted_computing = (identify[96] & 0x01) != 0;
  }
  trim_both(id.serial);

  std::memset(id.full_model, 0, sizeof id.full_model);
  std::memset(id.full_fw, 0, sizeof id.full_fw);
  std::memset(id.new_fw, 0, sizeof id.new_fw);
  id.full_identity = true;
  std::uint64_t capacity = 0;
  if (get_full_mn_sz(current_sg_fd, id.full_model, sizeof id.full_model, id.drive_type,
                     &capacity) < 0) {
    copy_text(id.full_model, id.product);
    id.full_identity = false;
  }
  if (get_full_fw(current_sg_fd, id.full_fw, sizeof id.full_fw, id.drive_type) < 0) {
    copy_text(id.full_fw, id.revision);
    id.full_identity = false;
  }
  return 0;
}

void list_drive(const run_settings& s, run_state& st, const std::string& path,
                drive_identity& id) {
  if (std::strstr(id.full_model, "KV") != nullptr && (!s.trusted_only || id.trusted_computing)) {
    ++st.kv_count;
  }
  const bool service = (s.list_flags & LIST_ENUMP) != 0 && s.tmc_value == UCODEPUSH_SERVICE_CODE;
  const char* fw_column = service ? id.full_fw : id.revision;
  if (s.list_flags == LIST_IDENT && id.drive_type == DRIVE_ATA_VENDOR) {
    copy_text(id.full_model, id.product);
  }
  if (id.drive_type == DRIVE_SCSI) id.serial[8] = '\0';
  std::printf("%-9s %s MN: %-23s SN: %-20s FW: %s\n", id.vendor, path.c_str(), id.full_model,
              id.serial, fw_column);
}
