// The update driver: command line, device list, per-drive flow
// (identify -> select -> download -> outcome) and the exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cfs/cfs.h"

// Exit codes of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_DOWNLOAD_FAILED = 2;
inline constexpr int EXIT_INVALID_DEVICE = 3;
inline constexpr int EXIT_NO_RULE = 4;
inline constexpr int EXIT_UP_TO_DATE = 5;
inline constexpr int EXIT_MODEL_MISMATCH = 6;
inline constexpr int EXIT_FW_MISMATCH = 7;
inline constexpr int EXIT_LISTING_BASE = 64;
// A process exit status keeps 8 bits; a listing count never wraps into a
// success or error code.
inline constexpr int EXIT_LISTING_MAX = 255;

// list_flags bits.
inline constexpr std::uint8_t LIST_IDENT = 1;  // -i
inline constexpr std::uint8_t LIST_ENUM = 2;   // --enum
inline constexpr std::uint8_t LIST_ENUMP = 4;  // --enump

// Forced download method (force_wb | force_ata).
inline constexpr int FORCE_NONE = 0;
inline constexpr int FORCE_WRITE_BUFFER = 1;
inline constexpr int FORCE_ATA = 2;

// Everything the command line decides.
struct run_settings {
  std::optional<std::string> fw_file;       // -f
  std::optional<std::string> cfs_file;      // -c, -k
  std::optional<std::string> model_number;  // -m, upper-cased
  std::vector<std::string> devices;         // -d, or the /dev scan
  std::uint8_t list_flags = 0;              // LIST_* bits
  std::uint8_t segment_size = 64;           // 512-byte segments; 0 = not segmented
  std::uint8_t dl_mode = 3;                 // ATA DOWNLOAD MICROCODE subcommand
  int force_wb = 0;                         // 0 or FORCE_WRITE_BUFFER
  int force_ata = 0;                        // 0 or FORCE_ATA
  bool trusted_only = false;                // -t
  bool report_only = false;                 // -k
  bool show_license = false;                // -l
  std::int32_t tmc_value = 0;               // --tmc
  bool c_repeated = false;
  bool f_repeated = false;
  bool m_repeated = false;
  int size_count = 0;  // each -e or -s
  int tmc_count = 0;   // each --tmc
};

// What is known of one drive. Text fields are terminated arrays, cleared
// before each drive.
struct drive_identity {
  char vendor[9];
  char product[41];
  char revision[11];
  char serial[21];
  char full_model[41];
  char full_fw[47];
  int drive_type;
  bool trusted_computing;
  bool full_identity;
  char new_fw[CFS_NEW_FW_SIZE];  // the rule's new-revision pattern
};

// The run's outcome and what lives for the whole run.
struct run_state {
  int run_result = 0;
  int kv_count = 0;
  c_string cfs_text;  // loaded on first need
};

// The current device handle, -1 when closed.
extern int current_sg_fd;

// An iterating run walks many drives: a listing option, a rules file or a
// model number. Outside one, a bad device ends the run with code 3.
bool is_iterating_run(const run_settings& s);

// Texts.
void usage();
void print_banner();
void print_license();

// Device list. Both end the run with code 1 on failure, after the perror
// message.
void add_device(run_settings& s, const char* path);
void scan_sg_devices(run_settings& s);

// The scan's filter: true when the entry's name begins "sg".
int sg_entry_filter(const struct dirent* entry);

// Identification of one drive (opens it into current_sg_fd). Returns 0, or
// -1 when the drive is to be skipped; outside an iterating run a failure ends
// the run with code 3.
int identify_drive(const run_settings& s, const std::string& path, drive_identity& id);

// The drive's listing line, and its count toward 64 + N.
void list_drive(const run_settings& s, run_state& st, const std::string& path, drive_identity& id);

// Rules-file selection for one drive: the firmware file, or none when the
// drive is done. Ends the run with code 1 on rules-file failures.
std::optional<std::string> select_from_cfs(const run_settings& s, run_state& st,
                                           const std::string& path, drive_identity& id);

// Download step of one drive with the chosen file (model match, -k report,
// download, readiness check or verification, outcome).
void download_step(run_settings& s, run_state& st, const std::string& path,
                   const drive_identity& id, const std::optional<std::string>& drive_fw_file);

// Reads the open firmware file whole and downloads it by the method that
// suits the drive or the forced one. Negative on failure.
int download_fw(int fd, std::FILE* file, std::uint8_t segment_size, int force, int drive_type,
                std::uint8_t dl_mode);

// Verification after a download in rules-file mode; sets run_result.
void verify_download(run_state& st, const std::string& path, const drive_identity& id);

// Closes the current handle if open; sets it to -1. Also an exit action.
void close_sg_fd();

// The whole program; its result is the process exit code.
int ucodepush_main(int argc, char** argv);
