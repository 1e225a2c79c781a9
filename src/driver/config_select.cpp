// Rules-file mode: the firmware file of each drive from the CFS, and the
// revision check after the download.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ata/ata.h"
#include "cfs/cfs.h"
#include "driver/driver.h"

namespace {

// Rules-file failures end the run; the exit actions close the open handle.
[[noreturn]] void end_run_usage() { std::exit(EXIT_USAGE); }

void load_rules(const run_settings& s, run_state& st) {
  const char* name = s.cfs_file->c_str();
  std::printf("Scanning %s\n", name);
  std::fflush(stdout);
  st.cfs_text = load_cfs(name);
  if (st.cfs_text) return;
  switch (cfs_last_error()) {
    case CFS_ERR_OPEN:
      std::fprintf(stderr, "Could not open %s\n", name);
      break;
    case CFS_ERR_NOMEM:
      std::perror(nullptr);
      break;
    case CFS_ERR_READ:
      std::fprintf(stderr, "Could not read %s\n", name);
      break;
    case CFS_ERR_DECRYPT:
      std::fprintf(stderr, "Could not decrypt %s\n", name);
      break;
    default:
      std::fprintf(stderr, "Unknown error\n");
      break;
  }
  end_run_usage();
}

}  // namespace

std::optional<std::string> select_from_cfs(const run_settings& s, run_state& st,
                                           const std::string& path, drive_identity& id) {
  const char* dev = path.c_str();
  if (std::strncmp(id.full_model, "KV", 2) != 0) return std::nullopt;
  if (s.trusted_only && !id.trusted_computing) {
    std::printf("Skipping %s since only processing ZTCA drives\n", dev);
    return std::nullopt;
  }
  if (!st.cfs_text) load_rules(s, st);

  c_string file = find_cfs_entry(st.cfs_text.get(), id.full_model, id.full_fw, id.new_fw);
  if (file) return std::string(file.get());

  std::fflush(stdout);
  const char* name = s.cfs_file->c_str();
  switch (cfs_last_error()) {
    case CFS_ERR_NOMEM:
      std::perror(nullptr);
      end_run_usage();
    case CFS_ERR_SYNTAX:
      std::fprintf(stderr, "Syntax error in %s\n", name);
      end_run_usage();
    case CFS_NO_MATCH:
      std::fprintf(stderr, "%s [%s] does not match any entries in %s\n", dev, id.revision, name);
      st.run_result = EXIT_NO_RULE;
      break;
    case CFS_MODEL_MISMATCH:
      std::fprintf(stderr, "%s MN [%s] does not match any entries in %s\n", dev, id.product,
                   name);
      st.run_result = EXIT_MODEL_MISMATCH;
      break;
    case CFS_FW_MISMATCH:
      std::fprintf(stderr, "%s FW [%s] does not match any entries in %s\n", dev, id.revision,
                   name);
      st.run_result = EXIT_FW_MISMATCH;
      break;
    case CFS_UP_TO_DATE:
      std::fprintf(stderr, "%s [%s] firmware is up to date\n", dev, id.revision);
      st.run_result = EXIT_UP_TO_DATE;
      break;
    default:
      std::fprintf(stderr, "Unknown error\n");
      end_run_usage();
  }
  return std::nullopt;
}

void verify_download(run_state& st, const std::string& path, const drive_identity& id) {
  char after_fw[47] = {};
  const char* error = nullptr;
  if (get_full_fw(current_sg_fd, after_fw, sizeof after_fw, id.drive_type) < 0) {
    error = "WARNING: Unabled to verify firmware revision change.\n";
  } else if (std::strcmp(after_fw, id.full_fw) == 0) {
    error = "Error: Firmware revision change verification failed.\n";
  } else if (cfs_match(id.new_fw, after_fw) == 0) {
    error = "Error: Firmware revision does not match CFS file.\n";
  }
  if (error != nullptr) {
    std::fflush(stdout);
    std::fputs(error, stderr);
    std::puts("Download FAILED");
    st.run_result = EXIT_DOWNLOAD_FAILED;
    return;
  }
  std::printf("Microcode Download to %s SUCCESSFUL & verified\n", path.c_str());
  st.run_result = EXIT_OK;
}
