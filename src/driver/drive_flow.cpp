// The run and the sequence of one drive: open -> identify -> list -> select
// -> download -> verify -> outcome. Each step reports what happened; the
// sequence decides whether the drive is done, and hands back the code when
// the run must end.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/driver.h"
#include "sg/sg.h"

namespace {

// The open drive's handle, -1 when none is open. Process-wide so that the
// exit action can close it.
int current_sg_fd = -1;

// The signal that stopped the run, 0 when none did.
int stopped_by = 0;

// Opens a drive into current_sg_fd and closes it when the drive is done,
// whichever way its sequence ends.
struct drive_handle {
  int fd;
  explicit drive_handle(const char* dev) : fd(get_sg_fd(dev)) { current_sg_fd = fd; }
  drive_handle(const drive_handle&) = delete;
  drive_handle& operator=(const drive_handle&) = delete;
  ~drive_handle() { close_sg_fd(); }
};

// The code that ends the run, or none: the run goes on with the next drive.
using run_end = std::optional<int>;
constexpr run_end NEXT_DRIVE = std::nullopt;
constexpr int EXIT_SIGNAL_BASE = 128;

void set_outcome(drive_facts& f, drive_outcome outcome, int code) {
  f.outcome = outcome;
  f.exit_code = code;
}

// The rules' outcome of a drive that needs no download (4 to 7).
drive_outcome rules_outcome(int code) {
  switch (code) {
    case EXIT_NO_RULE:
      return OUTCOME_NO_RULE;
    case EXIT_UP_TO_DATE:
      return OUTCOME_UP_TO_DATE;
    case EXIT_MODEL_MISMATCH:
      return OUTCOME_MODEL_NOT_IN_RULES;
    default:
      return OUTCOME_REVISION_NOT_IN_RULES;
  }
}

// The identity of a drive as identified, before a listing shortens it.
void note_identity(drive_facts& f, const drive_identity& id) {
  f.identified = true;
  f.kind = id.drive_type;
  f.vendor = id.vendor;
  f.model = id.full_model;
  f.serial = id.serial;
  f.revision = id.revision;
  if (id.full_identity) f.long_revision = id.full_fw;
}

// A drive that could not be opened or identified: outside an iterating run
// the run ends; otherwise the drive is skipped.
run_end failed_drive(const run_settings& s, run_state& st, drive_facts& f, std::string message) {
  ++st.unreached;
  f.message = std::move(message);
  set_outcome(f, OUTCOME_FAILED, EXIT_INVALID_DEVICE);
  return is_iterating_run(s) ? NEXT_DRIVE : run_end(EXIT_INVALID_DEVICE);
}

// The download and what follows it, to the drive's outcome in run_result.
void download_to_outcome(const run_settings& s, run_state& st, int fd, const char* dev,
                         const drive_identity& id, const std::string& fw_file, drive_facts& f) {
  const flash_result flashed = flash_drive(s, fd, dev, id, fw_file, f);
  if (flashed == FLASH_NO_FILE) {
    if (st.run_result == EXIT_OK) st.run_result = EXIT_DOWNLOAD_FAILED;
    set_outcome(f, OUTCOME_FAILED, EXIT_DOWNLOAD_FAILED);
    return;
  }
  if (flashed == FLASH_FAILED) {
    st.run_result = EXIT_DOWNLOAD_FAILED;
    set_outcome(f, OUTCOME_FAILED, EXIT_DOWNLOAD_FAILED);
    return;
  }
  if (flashed == FLASH_PLANNED) {
    st.run_result = EXIT_OK;
    set_outcome(f, OUTCOME_PLANNED, EXIT_OK);
    return;
  }
  // A deferred download changes nothing the drive runs yet: no unit
  // attention to wait for, no revision to read back.
  if (id.drive_type == DRIVE_SCSI && !s.defer) check_readiness(fd);
  if (s.cfs_file && id.drive_type != DRIVE_SCSI && flashed != FLASH_DEFERRED) {
    st.run_result = verify_download(fd, dev, id, f);
    set_outcome(f, st.run_result == EXIT_OK ? OUTCOME_UPDATED : OUTCOME_FAILED, st.run_result);
  } else {
    std::printf("Microcode Download to %s SUCCESSFUL\n", dev);
    if (s.defer) {
      std::printf("Microcode saved on %s; it takes effect at --activate or the next power cycle\n",
                  dev);
    }
    st.run_result = EXIT_OK;
    set_outcome(f, flashed == FLASH_DEFERRED ? OUTCOME_DEFERRED : OUTCOME_UPDATED, EXIT_OK);
  }
}

// A stop signal held during the download or the activation ends the run
// here.
run_end stop_if_signalled(const char* dev, const char* during) {
  const int sig = release_stop_signals();
  if (sig == 0) return NEXT_DRIVE;
  std::fflush(stdout);
  std::fprintf(stderr, "Run stopped by %s during the %s %s\n", stop_signal_name(sig), during, dev);
  stopped_by = sig;
  return EXIT_SIGNAL_BASE + sig;
}

// One drive, top to bottom; what it came to goes into f.
run_end handle_drive(run_settings& s, run_state& st, const char* dev, drive_facts& f) {
  const drive_handle drive(dev);
  if (drive.fd < 0) {
    return failed_drive(s, st, f, print_line("Error: Could not open handle to %s", dev));
  }
  drive_identity id{};
  std::string failure;
  if (identify_drive(s, drive.fd, dev, id, failure) < 0) {
    return failed_drive(s, st, f, std::move(failure));
  }
  note_identity(f, id);
  if (s.list_flags != 0) list_drive(s, st, dev, id);

  std::optional<std::string> fw_file = s.fw_file;
  if (s.cfs_file) {
    if (!id.full_identity) {  // passed over silently
      set_outcome(f, OUTCOME_SKIPPED, EXIT_OK);
      return NEXT_DRIVE;
    }
    cfs_selection selected = select_from_cfs(s, st, dev, id);
    if (selected.end_run) return selected.end_run;
    if (selected.outcome) {
      st.run_result = *selected.outcome;
      set_outcome(f, rules_outcome(*selected.outcome), *selected.outcome);
    }
    fw_file = std::move(selected.fw_file);
  }
  if (s.model_number && !model_selects(s, dev, id)) {
    set_outcome(f, OUTCOME_SKIPPED, EXIT_OK);
    return NEXT_DRIVE;
  }
  if (s.activate) {
    st.run_result = activate_drive(s, drive.fd, dev, id, f);
    return stop_if_signalled(dev, "activation of");
  }
  if (!fw_file) {  // nothing to download: a listing, or no rule's file
    if (!f.outcome) set_outcome(f, s.cfs_file ? OUTCOME_SKIPPED : OUTCOME_LISTED, EXIT_OK);
    return NEXT_DRIVE;
  }
  if (s.report_only) {
    std::printf("%s needs update FW file ::%s::\n", dev, fw_file->c_str());
    f.image = *fw_file;  // named by the rule, not read
    set_outcome(f, OUTCOME_NEEDS_UPDATE, EXIT_OK);
    return NEXT_DRIVE;
  }

  download_to_outcome(s, st, drive.fd, dev, id, *fw_file, f);
  return stop_if_signalled(dev, "download to");
}

}  // namespace

void close_sg_fd() {
  if (current_sg_fd >= 0) release_sg_fd(current_sg_fd);
  current_sg_fd = -1;
}

int run_stop_signal() {
  return stopped_by;
}

int run_drives(run_settings& s) {
  run_state st;
  const std::size_t drives = s.devices.size();
  for (std::string& path : s.devices) {
    drive_facts f;
    f.device = path;
    const run_end end = handle_drive(s, st, path.c_str(), f);
    if (f.outcome) {  // at the drive's outcome
      report_drive(f);
      audit_drive(f);
    }
    std::string().swap(path);  // the drive is done: release its path
    if (end) return *end;
  }
  st.cfs_text.reset();
  s.devices.clear();
  // Every drive failed to open or to answer INQUIRY: the run did nothing.
  if (drives > 0 && st.unreached == drives) return EXIT_INVALID_DEVICE;
  if (st.run_result == EXIT_OK && s.list_flags != 0) {
    return std::min(EXIT_LISTING_BASE + st.kv_count, EXIT_LISTING_MAX);
  }
  return st.run_result;
}
