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

constexpr unsigned WB_MODE_ACTIVATE_DEFERRED = 0x0F;  // SPC: activate deferred microcode
static_assert(WB_MODE_ACTIVATE_DEFERRED == ATA_DL_ACTIVATE, "activation is 0Fh in both methods");
constexpr char ACTIVATION_FAILED_LINE[] = "Microcode activation on %s FAILED";

// The revision the drive reports now: the INQUIRY revision of a SCSI drive;
// of an ATA drive the long revision when it has a full identity, else the
// IDENTIFY revision. None when it cannot be read.
std::optional<std::string> read_revision(int fd, const drive_identity& id) {
  if (id.drive_type == DRIVE_SCSI) {
    std::uint8_t inq[INQ_MIN_LEN] = {};
    inq_answer answer{};
    if (send_inq(fd, inq, INQ_MIN_LEN, 0, &answer) < 0 || answer.sense_key != 0 ||
        answer.received < INQ_REVISION.offset + INQ_REVISION.len) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(inq + INQ_REVISION.offset), INQ_REVISION.len);
  }
  if (id.full_identity) {
    char full_fw[FULL_FW_SIZE] = {};
    if (get_full_fw(fd, full_fw, sizeof full_fw, id.drive_type) < 0) return std::nullopt;
    return std::string(full_fw);
  }
  std::uint8_t identify[ATA_IDENTIFY_LEN] = {};
  if (ata_identify(fd, identify, ATA_IDENTIFY_PT16) < 0 &&
      ata_identify(fd, identify, ATA_IDENTIFY_PT12) < 0) {
    return std::nullopt;
  }
  char revision[REVISION_SIZE] = {};
  identify_fw_revision(identify, revision);
  trim_both(revision);
  return std::string(revision);
}

}  // namespace

int activate_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                   drive_facts& f) {
  std::printf("Activating deferred microcode on %s\n", dev);
  const bool write_buffer = choose_write_buffer(s.force_wb | s.force_ata, id.drive_type);
  f.write_buffer = write_buffer;
  f.mode = WB_MODE_ACTIVATE_DEFERRED;
  f.planned_transfers = 1;
  const char* command = write_buffer ? "WRITE BUFFER mode" : "DOWNLOAD MICROCODE subcommand";
  if (refuse_pass_through(write_buffer, id.device_type)) {
    f.message = print_line(ACTIVATION_FAILED_LINE, dev);
    f.outcome = OUTCOME_FAILED;
    f.exit_code = EXIT_DOWNLOAD_FAILED;
    return f.exit_code;
  }
  if (s.dry_run) {
    std::printf("Dry run: would send %s %02Xh to %s\n", command, WB_MODE_ACTIVATE_DEFERRED, dev);
    f.outcome = OUTCOME_PLANNED;
    f.exit_code = EXIT_OK;
    return f.exit_code;
  }

  hold_stop_signals();  // until the drive's outcome: the activation is seen through
  activation_answer answer =
      write_buffer ? send_write_buffer_activate(fd) : ata_activate_deferred(fd);
  // An ATA drive aborts the activation when it holds nothing deferred, and
  // so does one without DOWNLOAD MICROCODE at all: only a drive that has
  // the command can be said to hold nothing.
  if (answer == ACTIVATION_NOTHING_DEFERRED && !write_buffer && id.drive_type != DRIVE_SCSI &&
      !id.download_microcode) {
    std::printf("%s does not support DOWNLOAD MICROCODE (IDENTIFY word 83)\n", dev);
    answer = ACTIVATION_FAILED;
  }
  if (answer != ACTIVATION_DONE) {
    f.message = answer == ACTIVATION_NOTHING_DEFERRED
                    ? print_line("%s has no deferred microcode to activate", dev)
                    : print_line(ACTIVATION_FAILED_LINE, dev);
    f.outcome = answer == ACTIVATION_NOTHING_DEFERRED ? OUTCOME_NOTHING_DEFERRED : OUTCOME_FAILED;
    f.exit_code = EXIT_DOWNLOAD_FAILED;
    return f.exit_code;
  }
  f.transfers = 1;
  if (id.drive_type == DRIVE_SCSI) check_readiness(fd);

  const std::string before =
      id.drive_type != DRIVE_SCSI && id.full_identity ? id.full_fw : id.revision;
  f.revision_after = read_revision(fd, id);
  if (f.revision_after) {
    std::printf("Microcode activated on %s: %s -> %s\n", dev, before.c_str(),
                f.revision_after->c_str());
  } else {
    std::printf("WARNING: the revision of %s could not be read after the activation\n", dev);
  }
  f.outcome = OUTCOME_ACTIVATED;
  f.exit_code = EXIT_OK;
  return f.exit_code;
}
