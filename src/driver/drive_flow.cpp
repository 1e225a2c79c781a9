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

// A drive that could not be opened or identified: outside an iterating run
// the run ends; otherwise the drive is skipped.
run_end failed_drive(const run_settings& s) {
  return is_iterating_run(s) ? NEXT_DRIVE : run_end(EXIT_INVALID_DEVICE);
}

// One drive, top to bottom.
run_end handle_drive(run_settings& s, run_state& st, const char* dev) {
  const drive_handle drive(dev);
  if (drive.fd < 0) {
    std::printf("Error: Could not open handle to %s\n", dev);
    return failed_drive(s);
  }
  drive_identity id{};
  if (identify_drive(s, drive.fd, dev, id) < 0) return failed_drive(s);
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

  switch (flash_drive(s, drive.fd, dev, id.drive_type, *fw_file)) {
    case FLASH_NO_FILE:
      if (st.run_result == EXIT_OK) st.run_result = EXIT_DOWNLOAD_FAILED;
      return NEXT_DRIVE;
    case FLASH_FAILED:
      st.run_result = EXIT_DOWNLOAD_FAILED;
      return NEXT_DRIVE;
    case FLASH_DONE:
      break;
  }
  if (id.drive_type == DRIVE_SCSI) check_readiness(drive.fd);
  if (s.cfs_file && id.drive_type != DRIVE_SCSI) {
    st.run_result = verify_download(drive.fd, dev, id);
  } else {
    std::printf("Microcode Download to %s SUCCESSFUL\n", dev);
    st.run_result = EXIT_OK;
  }
  return NEXT_DRIVE;
}

}  // namespace

void close_sg_fd() {
  if (current_sg_fd >= 0) release_sg_fd(current_sg_fd);
  current_sg_fd = -1;
}

int run_drives(run_settings& s) {
  run_state st;
  for (std::string& path : s.devices) {
    const run_end end = handle_drive(s, st, path.c_str());
    std::string().swap(path);  // the drive is done: release its path
    if (end) return *end;
  }
  st.cfs_text.reset();
  s.devices.clear();
  if (st.run_result == EXIT_OK && s.list_flags != 0) {
    return std::min(EXIT_LISTING_BASE + st.kv_count, EXIT_LISTING_MAX);
  }
  return st.run_result;
}
