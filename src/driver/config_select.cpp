// Rules-file mode: the firmware file of each drive from the CFS, and the
// revision check after the download.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ata/ata.h"
#include "cfs/cfs.h"
#include "driver/driver.h"

namespace {

cfs_selection outcome(drive_outcome o) {
  return {std::nullopt, o, std::nullopt};
}

// The rules file cannot be used: the run ends with code 1.
cfs_selection rules_unusable() {
  return {std::nullopt, std::nullopt, EXIT_USAGE};
}

}  // namespace

run_rules read_rules(const char* name) {
  run_rules r;
  c_string text = load_cfs(name);
  if (text && cfs_check_rules(text.get(), &r.images) == 0) {
    r.text = std::move(text);
    return r;
  }
  r.reason = errno;
  r.error = cfs_last_error();
  r.images.clear();
  return r;
}

void say_rules_unusable(const char* name, int error, int reason) {
  std::fflush(stdout);
  switch (error) {
    case CFS_ERR_OPEN:
      std::fprintf(stderr, "Could not open %s\n", name);
      break;
    case CFS_ERR_NOMEM:
      errno = reason;
      std::perror(nullptr);
      break;
    case CFS_ERR_READ:
      std::fprintf(stderr, "Could not read %s\n", name);
      break;
    case CFS_ERR_DECRYPT:
      std::fprintf(stderr, "Could not decrypt %s\n", name);
      break;
    case CFS_ERR_SYNTAX:
      std::fprintf(stderr, "Syntax error in %s\n", name);
      break;
    default:
      std::fprintf(stderr, "Unknown error\n");
      break;
  }
}

cfs_selection select_from_cfs(const run_settings& s, run_state& st, const char* dev,
                              drive_identity& id) {
  if (std::strncmp(id.full_model, MAKER_PREFIX, std::strlen(MAKER_PREFIX)) != 0) return {};
  if (s.trusted_only && !id.trusted_computing) {
    std::printf("Skipping %s since only processing ZTCA drives\n", dev);
    return {};
  }
  const char* name = s.cfs_file->c_str();
  if (!st.rules_announced) {
    std::printf("Scanning %s\n", name);
    std::fflush(stdout);
    st.rules_announced = true;
  }

  c_string file = find_cfs_entry(st.cfs_text.get(), id.full_model, id.full_fw, id.new_fw);
  if (file) return {std::string(file.get()), std::nullopt, std::nullopt};

  // The lookup uses the full model and revision; the messages show the
  // shorter product and revision.
  const int reason = errno;  // flushing may change it
  std::fflush(stdout);
  const int code = cfs_last_error();
  switch (code) {
    case CFS_NO_MATCH:
      std::fprintf(stderr, "%s [%s] does not match any entries in %s\n", dev, id.revision, name);
      return outcome(OUTCOME_NO_RULE);
    case CFS_MODEL_MISMATCH:
      std::fprintf(stderr, "%s MN [%s] does not match any entries in %s\n", dev, id.product, name);
      return outcome(OUTCOME_MODEL_NOT_IN_RULES);
    case CFS_FW_MISMATCH:
      std::fprintf(stderr, "%s FW [%s] does not match any entries in %s\n", dev, id.revision, name);
      return outcome(OUTCOME_REVISION_NOT_IN_RULES);
    case CFS_UP_TO_DATE:
      std::fprintf(stderr, "%s [%s] firmware is up to date\n", dev, id.revision);
      return outcome(OUTCOME_UP_TO_DATE);
    default:
      // Memory, a syntax error (the whole text was checked: not met), or
      // a code the lookup never gives.
      say_rules_unusable(name, code, reason);
      return rules_unusable();
  }
}

drive_outcome verify_download(int fd, const char* dev, const drive_identity& id, drive_facts& f) {
  char after_fw[FULL_FW_SIZE] = {};
  const char* error = nullptr;
  const bool read = get_full_fw(ata_target(fd, id), after_fw, sizeof after_fw, id.drive_type) >= 0;
  if (read) f.revision_after = after_fw;
  if (!read) {
    // Spelt as shipped ("Unabled"): scripts match this line.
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
    f.message = std::string(error, std::strlen(error) - 1);  // the line without its newline
    return OUTCOME_FAILED;
  }
  std::printf("Microcode Download to %s SUCCESSFUL & verified\n", dev);
  return OUTCOME_UPDATED;
}
