// The activation of deferred microcode (--activate): the command of the
// drive's method, the readiness check after a SCSI activation, the revision
// read again, and the drive's outcome.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ata/ata.h"
#include "driver/driver.h"
#include "sg/sg.h"

namespace {

constexpr char ACTIVATION_FAILED_LINE[] = "Microcode activation on %s FAILED";

// The revision the drive reports now: the INQUIRY revision of a SCSI drive;
// of an ATA drive the long revision when it has a full identity, else the
// IDENTIFY revision. None when it cannot be read.
std::optional<std::string> read_revision(int fd, const drive_identity& id) {
  const ata_device dev = ata_target(fd, id);
  if (id.drive_type == DRIVE_SCSI) {
    std::uint8_t inq[INQ_MIN_LEN] = {};
    inq_answer answer{};
    if (send_inq(fd, inq, INQ_MIN_LEN, 0, &answer) < 0 || !inquiry_answered(answer)) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(inq + INQ_REVISION.offset), INQ_REVISION.len);
  }
  if (id.full_identity) {
    char full_fw[FULL_FW_SIZE] = {};
    if (get_full_fw(dev, full_fw, sizeof full_fw, id.drive_type) < 0) return std::nullopt;
    return std::string(full_fw);
  }
  std::uint8_t identify[ATA_IDENTIFY_LEN] = {};
  if (ata_identify(dev, identify, ATA_IDENTIFY_PT16) < 0 &&
      ata_identify(dev, identify, ATA_IDENTIFY_PT12) < 0) {
    return std::nullopt;
  }
  char revision[REVISION_SIZE] = {};
  identify_fw_revision(identify, revision);
  trim_both(revision);
  return std::string(revision);
}

}  // namespace

drive_outcome activate_drive(const run_settings& s, int fd, const char* dev,
                             const drive_identity& id, drive_facts& f, stop_signal_hold& hold) {
  std::printf("Activating deferred microcode on %s\n", dev);
  bool write_buffer = false;
  print_forced_notice(choose_method(s.force_wb | s.force_ata, id.drive_type, &write_buffer));
  f.write_buffer = write_buffer;
  f.mode = WB_MODE_ACTIVATE_DEFERRED;
  f.planned_transfers = 1;
  const char* command = write_buffer ? "WRITE BUFFER mode" : "DOWNLOAD MICROCODE subcommand";
  if (refuse_pass_through(write_buffer, id)) {
    f.message = print_line(ACTIVATION_FAILED_LINE, dev);
    return OUTCOME_FAILED;
  }
  if (s.dry_run) {
    std::printf("Dry run: would send %s %02Xh to %s\n", command, WB_MODE_ACTIVATE_DEFERRED, dev);
    return OUTCOME_PLANNED;
  }

  hold.arm();  // until the drive's outcome: the activation is seen through
  activation_answer answer =
      write_buffer ? send_write_buffer_activate(fd) : ata_activate_deferred(ata_target(fd, id));
  // An ATA drive aborts the activation when it holds nothing deferred, and
  // so does one without DOWNLOAD MICROCODE at all: only a drive that has
  // the command can be said to hold nothing.
  if (answer == ACTIVATION_NOTHING_DEFERRED && !write_buffer && id.drive_type != DRIVE_SCSI &&
      !id.download_microcode) {
    std::printf("%s does not support DOWNLOAD MICROCODE (IDENTIFY word 83)\n", dev);
    answer = ACTIVATION_FAILED;
  }
  if (answer != ACTIVATION_DONE) {
    const bool nothing = answer == ACTIVATION_NOTHING_DEFERRED;
    f.message = nothing ? print_line("%s has no deferred microcode to activate", dev)
                        : print_line(ACTIVATION_FAILED_LINE, dev);
    return nothing ? OUTCOME_NOTHING_DEFERRED : OUTCOME_FAILED;
  }
  f.transfers = 1;
  if (id.drive_type == DRIVE_SCSI) check_readiness(fd);

  const std::string before =
      id.drive_type != DRIVE_SCSI && id.full_identity ? id.full_fw : id.revision;
  f.revision_after = read_revision(fd, id);
  if (!f.revision_after) {
    std::printf("WARNING: the revision of %s could not be read after the activation\n", dev);
    return OUTCOME_ACTIVATED;
  }
  // A drive that answers the activation GOOD with nothing deferred runs
  // what it ran: nothing was activated.
  if (*f.revision_after == before) {
    f.message =
        print_line("Microcode activation on %s left revision %s unchanged", dev, before.c_str());
    return OUTCOME_UNCHANGED;
  }
  std::printf("Microcode activated on %s: %s -> %s\n", dev, before.c_str(),
              f.revision_after->c_str());
  return OUTCOME_ACTIVATED;
}
