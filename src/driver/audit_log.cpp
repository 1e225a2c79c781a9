// The system log (--syslog): one line per drive whose outcome is that of a
// download, a deferral or an activation, so that a host keeps a record of
// what was flashed into which drive.
#include <syslog.h>

#include <string>

#include "driver/driver.h"

namespace {

bool audit_open = false;

// Outcomes that say what a download or an activation did to a drive. A
// failure counts when a download or an activation was begun: an image was
// named for the drive, or an activation command chosen.
bool is_flash_outcome(const drive_facts& f) {
  switch (*f.outcome) {
    case OUTCOME_UPDATED:
    case OUTCOME_DEFERRED:
    case OUTCOME_ACTIVATED:
    case OUTCOME_NOTHING_DEFERRED:
    case OUTCOME_UNCHANGED:
      return true;
    case OUTCOME_FAILED:
    case OUTCOME_NO_FILE:
      return f.image.has_value() || f.mode.has_value();
    default:
      return false;
  }
}

}  // namespace

void open_audit_log(const run_settings& s) {
  // A dry run sends nothing: it has nothing to record.
  if (s.dry_run) return;
  openlog("ucodepush", LOG_PID, LOG_USER);
  audit_open = true;
}

bool audit_log_open() {
  return audit_open;
}

void audit_drive(const drive_facts& f) {
  if (!audit_open || !f.outcome || !is_flash_outcome(f)) return;
  const std::string& before = f.long_revision ? *f.long_revision : f.revision;
  const std::string after = f.revision_after ? *f.revision_after : "not read";
  const std::string image = f.image ? *f.image : "none";
  const std::string sha256 = f.image_sha256 ? *f.image_sha256 : "none";
  std::string line = f.device + ": model " + f.model + ", serial " + f.serial + ", revision " +
                     before + " -> " + after + ", image " + image + ", sha256 " + sha256 +
                     ", outcome " + outcome_row(*f.outcome).report_name;
  if (f.message) line += ": " + *f.message;
  const bool good = outcome_row(*f.outcome).exit_code == EXIT_OK;
  syslog(good ? LOG_NOTICE : LOG_ERR, "%s", line.c_str());
}
