// The run and the sequence of one drive: open -> identify -> list -> select
// -> download -> verify -> outcome. Each step returns what it came to; the
// sequence returns the drive's outcome, and the run folds it.
#include <cstdio>
#include <optional>
#include <string>

#include "driver/driver.h"
#include "sg/sg.h"

namespace {

constexpr int EXIT_SIGNAL_BASE = 128;

// An open drive, closed when its sequence ends, whichever way it ends.
struct drive_handle {
  int fd;
  explicit drive_handle(const char* dev) : fd(get_sg_fd(dev)) {}
  drive_handle(const drive_handle&) = delete;
  drive_handle& operator=(const drive_handle&) = delete;
  ~drive_handle() {
    if (fd >= 0) release_sg_fd(fd);
  }
};

// What one drive's sequence came to: its outcome, or, with none, the code
// that ends the run before the drive has one (the rules file is unusable).
struct drive_result {
  std::optional<drive_outcome> outcome;
  int end_code = -1;
};

// The identity of a drive as identified, before a listing shortens it.
void note_identity(drive_facts& f, const drive_identity& id) {
  f.identified = true;
  f.kind = id.drive_type;
  f.vendor = id.vendor;
  f.model = id.full_model;
  f.serial = id.serial;
  f.revision = id.revision;
  if (id.full_identity) f.long_revision = id.full_fw;
  f.capabilities = limits_from_identity(id);
}

// What page 86h said of when the drive runs what it just took.
void note_activation_event(const char* dev, drive_facts& f) {
  const reported<activation_event>& at = f.capabilities.activation;
  if (!at.value) return;
  f.reset_needed = *at.value == ACTIVATES_AFTER_RESET;
  if (*f.reset_needed) {
    std::printf(
        "%s: the new microcode runs after the next power cycle or hard reset (reported by the "
        "drive: Extended INQUIRY Data VPD page)\n",
        dev);
  }
}

// The download and what follows it, to the drive's outcome.
drive_outcome download_to_outcome(const run_settings& s, const run_state& st, int fd,
                                  const char* dev, const drive_identity& id,
                                  const std::string& fw_file, drive_facts& f,
                                  stop_signal_hold& hold) {
  const drive_outcome flashed = flash_drive(s, st, fd, dev, id, fw_file, f, hold);
  if (flashed != OUTCOME_UPDATED && flashed != OUTCOME_DEFERRED) return flashed;
  // A deferred download changes nothing the drive runs yet: no unit
  // attention to wait for, no revision to read back.
  if (id.drive_type == DRIVE_SCSI && !s.defer) check_readiness(fd);
  if (s.cfs_file && id.drive_type != DRIVE_SCSI && flashed != OUTCOME_DEFERRED) {
    return verify_download(fd, dev, id, f);
  }
  std::printf("Microcode Download to %s SUCCESSFUL\n", dev);
  if (flashed == OUTCOME_UPDATED) note_activation_event(dev, f);
  // A deferred run says where the image waits; so does any download the
  // drive saved for a later activation when it was asked to apply it.
  if (flashed == OUTCOME_DEFERRED && (s.defer || s.dl_mode != ATA_DL_OFFSETS_DEFER)) {
    std::printf("Microcode saved on %s; it takes effect at --activate or the next power cycle\n",
                dev);
  }
  return flashed;
}

// One drive, top to bottom; what is known of it goes into f.
drive_result handle_drive(const run_settings& s, run_state& st, const char* dev, drive_facts& f,
                          stop_signal_hold& hold) {
  const drive_handle drive(dev);
  if (drive.fd < 0) {
    f.message = print_line("Error: Could not open handle to %s", dev);
    return {OUTCOME_UNREACHED};
  }
  drive_identity id{};
  std::string failure;
  if (identify_drive(s, drive.fd, dev, id, failure) < 0) {
    f.message = std::move(failure);
    return {OUTCOME_UNREACHED};
  }
  note_identity(f, id);
  if (s.list_flags != 0) list_drive(s, st, dev, id);

  std::optional<std::string> fw_file = s.fw_file;
  std::optional<drive_outcome> rules_outcome;
  if (s.cfs_file) {
    if (!id.full_identity) return {OUTCOME_SKIPPED};  // passed over silently
    cfs_selection selected = select_from_cfs(s, st, dev, id);
    if (selected.end_run) return {std::nullopt, *selected.end_run};
    rules_outcome = selected.outcome;
    fw_file = std::move(selected.fw_file);
  }
  if (s.model_number && !model_selects(s, st, dev, id)) return {OUTCOME_SKIPPED};
  if (s.activate) return {activate_drive(s, drive.fd, dev, id, f, hold)};
  if (rules_outcome) return {rules_outcome};
  if (!fw_file) return {s.cfs_file ? OUTCOME_SKIPPED : OUTCOME_LISTED};  // nothing to download
  if (s.report_only) {
    std::printf("%s needs update FW file ::%s::\n", dev, fw_file->c_str());
    f.image = *fw_file;  // named by the rule, not read
    return {OUTCOME_NEEDS_UPDATE};
  }
  return {download_to_outcome(s, st, drive.fd, dev, id, *fw_file, f, hold)};
}

// A stop signal held during the drive's download or activation ends the run
// once the drive's record is written.
int stop_run(int sig, const stop_signal_hold& hold) {
  std::fflush(stdout);
  std::fprintf(stderr, "Run stopped by %s during %s\n", stop_signal_name(sig), hold.during.c_str());
  return EXIT_SIGNAL_BASE + sig;
}

}  // namespace

run_end run_drives(run_settings& s, report_writer& report, const run_files& files, c_string rules) {
  run_state st;
  st.cfs_text = std::move(rules);
  st.files = &files;
  const std::size_t drives = s.devices.size();
  for (std::string& path : s.devices) {
    drive_facts f;
    f.device = path;
    stop_signal_hold hold;
    hold.during = (s.activate ? "the activation of " : "the download to ") + path;
    const drive_result r = handle_drive(s, st, path.c_str(), f, hold);
    if (!r.outcome) return {r.end_code, 0};
    f.outcome = r.outcome;
    report_drive(report, f);  // at the drive's outcome, before a held signal acts
    audit_drive(f);
    const int end = fold_outcome(s, st, *r.outcome);
    if (const int sig = hold.release(); sig != 0) return {stop_run(sig, hold), sig};
    std::string().swap(path);  // the drive is done: release its path
    if (end >= 0) return {end, 0};
  }
  st.cfs_text.reset();
  const int code = run_exit_code(s, st, drives);
  s.devices.clear();
  return {code, 0};
}
