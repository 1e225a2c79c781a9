// The download plan: every decision of a download made from the settings,
// the drive and the image's length, before anything is read or sent. The
// real run and the dry run share it.
#include <climits>
#include <cstdio>
#include <string>

#include "driver/driver.h"

forced_notice choose_method(int force, drive_type type, bool* write_buffer) {
  if (force == FORCE_WRITE_BUFFER) {
    *write_buffer = true;
    return type != DRIVE_SCSI ? NOTICE_WRITE_BUFFER_ON_ATA : NOTICE_WRITE_BUFFER;
  }
  if (force == FORCE_ATA) {
    *write_buffer = false;
    return type == DRIVE_SCSI ? NOTICE_ATA_ON_SCSI : NOTICE_ATA;
  }
  *write_buffer = type == DRIVE_SCSI;
  return NOTICE_NONE;
}

download_plan plan_download(const run_settings& s, const drive_identity& id, const run_state& st,
                            std::uint64_t len) {
  download_plan p;
  // The image length is a signed 32-bit value; WRITE BUFFER and DOWNLOAD
  // MICROCODE could not address more anyway.
  if (len > INT32_MAX) {
    p.stop = STOP_FILE_TOO_LARGE;
    return p;
  }
  p.notice = choose_method(s.force_wb | s.force_ata, id.drive_type, &p.write_buffer);
  p.method_known = true;
  std::uint8_t mode = 0;
  if (p.write_buffer) {
    mode = s.defer               ? WB_MODE_DOWNLOAD_OFFSETS_DEFER
           : s.segment_size != 0 ? WB_MODE_DOWNLOAD_OFFSETS_SAVE
                                 : WB_MODE_DOWNLOAD_SAVE;
  } else {
    mode = st.whole_image_ata ? ATA_DL_WHOLE_SAVE : s.dl_mode;
  }
  p.transfers.mode = mode;
  if (!p.write_buffer && !takes_ata_pass_through(id.device)) {
    p.stop = STOP_NOT_A_DISK;
    return p;
  }
  p.refusal = p.write_buffer ? plan_write_buffer(mode, s.segment_size, len, &p.transfers)
                             : plan_ata_download(mode, s.segment_size, len, &p.transfers);
  if (p.refusal != PLAN_OK) p.stop = STOP_TRANSFERS;
  return p;
}

namespace {

std::string print_not_a_disk(const drive_identity& id) {
  return print_line(
      "Error: not a disk (peripheral device type 0x%02x): no ATA PASS-THROUGH is sent",
      static_cast<unsigned>(id.device.type));
}

}  // namespace

bool refuse_pass_through(bool write_buffer, const drive_identity& id) {
  if (write_buffer || takes_ata_pass_through(id.device)) return false;
  print_not_a_disk(id);
  return true;
}

void print_forced_notice(forced_notice notice) {
  // The warnings are worded as shipped ("a ATA drive"): scripts match them.
  if (notice == NOTICE_WRITE_BUFFER_ON_ATA) {
    std::puts("WARNING: Option forces WRITE BUFFER CMD method on a ATA drive");
  } else if (notice == NOTICE_ATA_ON_SCSI) {
    std::puts("WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive");
  }
  if (notice == NOTICE_WRITE_BUFFER || notice == NOTICE_WRITE_BUFFER_ON_ATA) {
    std::puts("Force write buffer command");
  } else if (notice == NOTICE_ATA || notice == NOTICE_ATA_ON_SCSI) {
    std::puts("Force ata passthrough");
  }
}

std::string print_plan_notices(const download_plan& p, const drive_identity& id,
                               std::uint64_t len) {
  if (p.stop == STOP_FILE_TOO_LARGE) {
    return print_line("Error: the fw file is too large (%llu bytes; 2 GiB or more)",
                      static_cast<unsigned long long>(len));
  }
  print_forced_notice(p.notice);
  if (p.stop == STOP_NOT_A_DISK) return print_not_a_disk(id);
  if (p.stop != STOP_TRANSFERS) return {};
  return p.write_buffer ? print_write_buffer_refusal(p.refusal, p.transfers.mode, len)
                        : print_ata_download_refusal(p.refusal, len);
}
