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

// A drive that could not be opened or identified: outside an iterating run
// the run ends; otherwise the drive is skipped.
run_end failed_drive(const run_settings& s, run_state& st) {
  ++st.unreached;
  return is_iterating_run(s) ? NEXT_DRIVE : run_end(EXIT_INVALID_DEVICE);
}

// The download and what follows it, to the drive's outcome in run_result.
void download_to_outcome(const run_settings& s, run_state& st, int fd, const char* dev,
                         const drive_identity& id, const std::string& fw_file) {
  const flash_result flashed = flash_drive(s, fd, dev, id, fw_file);
  if (flashed == FLASH_NO_FILE) {
    if (st.run_result == EXIT_OK) st.run_result = EXIT_DOWNLOAD_FAILED;
    return;
  }
  if (flashed == FLASH_FAILED) {
    st.run_result = EXIT_DOWNLOAD_FAILED;
    return;
  }
  if (id.drive_type == DRIVE_SCSI) check_readiness(fd);
  // A deferred download changes the revision only at its activation.
  if (s.cfs_file && id.drive_type != DRIVE_SCSI && flashed != FLASH_DEFERRED) {
    st.run_result = verify_download(fd, dev, id);
  } else {
    std::printf("Microcode Download to %s SUCCESSFUL\n", dev);
    st.run_result = EXIT_OK;
  }
}

// One drive, top to bottom.
run_end handle_drive(run_settings& s, run_state& st, const char* dev) {
  const drive_handle drive(dev);
  if (drive.fd < 0) {
    std::printf("Error: Could not open handle to %s\n", dev);
    return failed_drive(s, st);
  }
  drive_identity id{};
  if (identify_drive(s, drive.fd, dev, id) < 0) return failed_drive(s, st);
  if (s.list_flags != 0) list_drive(s, st, dev, id);

  std::optional<std::string> fw_file = s.fw_file;
  if (s.cfs_file) {
    if (!id.full_identity) return NEXT_DRIVE;  // passed over silently
    cfs_selection selected = select_from_cfs(s, st, dev, id);
    if (selected.end_run) return selected.end_run;
    if (selected.outcome) st.run_result = *selected.outcome;
    fw_file = std::move(selected.fw_file);
  }
  if (s.model_number && !model_selects(s, dev, id)) return NEXT_DRIVE;
  if (!fw_file) return NEXT_DRIVE;  // nothing to download: a listing, or no rule's file
  if (s.report_only) {
    std::printf("%s needs update FW file ::%s::\n", dev, fw_file->c_str());
    return NEXT_DRIVE;
  }

  download_to_outcome(s, st, drive.fd, dev, id, *fw_file);
  // A stop signal held during the download ends the run here.
  if (const int sig = release_stop_signals(); sig != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "Run stopped by %s during the download to %s\n", stop_signal_name(sig),
                 dev);
    stopped_by = sig;
    return EXIT_SIGNAL_BASE + sig;
  }
  return NEXT_DRIVE;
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
    const run_end end = handle_drive(s, st, path.c_str());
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
