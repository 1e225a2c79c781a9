// The update driver: command line, device list, the run and each drive's
// sequence (open -> identify -> list -> select -> download -> verify ->
// outcome, in drive_flow.cpp) and the exit code.
//
// Steps report what happened and never end the process: only main() ends
// the run, with the code a step handed back.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "cfs/cfs.h"
#include "driver/exit_codes.h"

using ucodepush_exit::EXIT_DOWNLOAD_FAILED;
using ucodepush_exit::EXIT_FW_MISMATCH;
using ucodepush_exit::EXIT_INVALID_DEVICE;
using ucodepush_exit::EXIT_LISTING_BASE;
using ucodepush_exit::EXIT_LISTING_MAX;
using ucodepush_exit::EXIT_MODEL_MISMATCH;
using ucodepush_exit::EXIT_NO_RULE;
using ucodepush_exit::EXIT_OK;
using ucodepush_exit::EXIT_UP_TO_DATE;
using ucodepush_exit::EXIT_USAGE;

// list_flags bits.
inline constexpr std::uint8_t LIST_IDENT = 1;  // -i
inline constexpr std::uint8_t LIST_ENUM = 2;   // --enum
inline constexpr std::uint8_t LIST_ENUMP = 4;  // --enump

// Forced download method (force_wb | force_ata).
inline constexpr int FORCE_NONE = 0;
inline constexpr int FORCE_WRITE_BUFFER = 1;
inline constexpr int FORCE_ATA = 2;

// The maker's model-number prefix: counted in a listing wherever it stands
// in the model, and required at its start for a rules-file lookup.
inline constexpr const char* MAKER_PREFIX = "KV";

// Everything the command line decides.
struct run_settings {
  std::optional<std::string> fw_file;          // -f
  std::optional<std::string> cfs_file;         // -c, -k
  std::optional<std::string> model_number;     // -m, upper-cased
  std::vector<std::string> devices;            // -d, or the /dev scan
  std::uint8_t list_flags = 0;                 // LIST_* bits
  std::uint8_t segment_size = 64;              // 512-byte segments; 0 = not segmented
  std::uint8_t dl_mode = ATA_DL_OFFSETS_SAVE;  // ATA DOWNLOAD MICROCODE subcommand
  int force_wb = 0;                            // 0 or FORCE_WRITE_BUFFER
  int force_ata = 0;                           // 0 or FORCE_ATA
  bool trusted_only = false;                   // -t
  bool report_only = false;                    // -k
  bool show_license = false;                   // -l
  std::int32_t tmc_value = 0;                  // --tmc
  bool c_repeated = false;
  bool f_repeated = false;
  bool m_repeated = false;
  int size_count = 0;  // each -e or -s
  int tmc_count = 0;   // each --tmc
};

// Sizes of the identity texts, terminator included.
inline constexpr std::size_t VENDOR_SIZE = 9;       // INQUIRY vendor, as received
inline constexpr std::size_t PRODUCT_SIZE = 41;     // INQUIRY product, trimmed
inline constexpr std::size_t REVISION_SIZE = 11;    // INQUIRY or IDENTIFY revision
inline constexpr std::size_t SERIAL_SIZE = 21;      // at most 20 characters
inline constexpr std::size_t FULL_MODEL_SIZE = 41;  // get_full_mn_sz's text
inline constexpr std::size_t FULL_FW_SIZE = 47;     // get_full_fw's text
static_assert(FULL_MODEL_SIZE >= FULL_MN_MIN_LEN && FULL_FW_SIZE >= FULL_FW_MIN_LEN);
static_assert(FULL_FW_SIZE == CFS_NEW_FW_SIZE, "a rule's revision pattern is held like full_fw");

// What is known of one drive. Text fields are terminated arrays, cleared
// before each drive.
struct drive_identity {
  char vendor[VENDOR_SIZE];
  char product[PRODUCT_SIZE];
  char revision[REVISION_SIZE];
  char serial[SERIAL_SIZE];
  char full_model[FULL_MODEL_SIZE];
  char full_fw[FULL_FW_SIZE];
  ::drive_type drive_type;
  std::uint8_t device_type;  // INQUIRY PERIPHERAL DEVICE TYPE (0: a disk)
  bool trusted_computing;
  bool full_identity;
  char new_fw[CFS_NEW_FW_SIZE];  // the rule's new-revision pattern
};

// The run's outcome and what lives for the whole run.
struct run_state {
  int run_result = EXIT_OK;
  int kv_count = 0;
  c_string cfs_text;          // loaded on first need
  std::size_t unreached = 0;  // drives that could not be opened or identified
};

// An iterating run walks many drives: a listing option, a rules file or a
// model number. Outside one, a bad device ends the run with code 3.
bool is_iterating_run(const run_settings& s);

// ---- the command line (options.cpp) ----------------------------------------

// Reads the options into s. Returns -1 to go on, or the exit code that ends
// the run (after the usage text or the banner, as the option says).
int read_options(int argc, char** argv, run_settings& s);

// The checks after the options, in their order. Returns -1 to go on, or the
// exit code that ends the run, after its message.
int check_combination(run_settings& s);

// One warning line per option given more than once.
void report_repeated_options(const run_settings& s);

// A copy with a to z turned into capitals, other bytes as they are: how -m
// and the models it is compared with are read.
std::string upper_ascii(const char* s);

// ---- texts (texts.cpp) ------------------------------------------------------

void usage();
void print_banner();
void print_license();

// ---- the device list (devices.cpp) ------------------------------------------

// Both return 0, or -1 after the perror message when the list cannot be
// built ("realloc", "scandir").
int add_device(run_settings& s, const char* path);
int scan_sg_devices(run_settings& s);

// The scan's filter: true when the entry's name begins "sg".
int sg_entry_filter(const struct dirent* entry);

// ---- signals (signals.cpp) ---------------------------------------------------

// SIGINT, SIGTERM and SIGHUP keep their default action, except from the
// first transfer of a download to the drive's outcome: then they are held,
// and one that came ends the run before the next drive.
void hold_stop_signals();
// Ends the hold. Returns the signal that came while held (the first one by
// number), taken so that it does not act, or 0.
int release_stop_signals();
// The signal's name ("SIGTERM").
const char* stop_signal_name(int sig);

// ---- the run (drive_flow.cpp) -----------------------------------------------

// Every device of the list in order, each by the per-drive sequence, each
// path released when its drive is done. Returns the exit code: the code a
// drive's step ended the run with, 128 + the number of a signal held during
// a download, 3 when no drive of the list could be opened and identified,
// or the run's outcome.
int run_drives(run_settings& s);

// The signal that stopped the run, or 0.
int run_stop_signal();

// Closes the open drive's handle, if any. Also an exit action.
void close_sg_fd();

// ---- the steps of one drive, in their order ---------------------------------

// Identification (identify.cpp): INQUIRY, the serial-number page, IDENTIFY
// DEVICE, the identity strings. Returns 0, or -1 after its message when
// INQUIRY or the serial-number page failed.
int identify_drive(const run_settings& s, int fd, const char* dev, drive_identity& id);

// The drive's listing line, and its count toward 64 + N (identify.cpp).
void list_drive(const run_settings& s, run_state& st, const char* dev, drive_identity& id);

// The rules' answer for one drive (config_select.cpp).
struct cfs_selection {
  std::optional<std::string> fw_file;  // the image to download
  std::optional<int> outcome;          // the drive's outcome without a download (4 to 7)
  std::optional<int> end_run;          // the code that ends the run: the rules file is unusable
};

// Rules-file selection: loads the rules on first need and looks the drive up;
// a found rule's new-revision pattern goes into id.new_fw. A drive the rules
// do not apply to gives an empty selection.
cfs_selection select_from_cfs(const run_settings& s, run_state& st, const char* dev,
                              drive_identity& id);

// Model mode (download.cpp): true when the drive's model is the one asked
// for, after the skip message otherwise. A matching SCSI drive switches the
// rest of the run to whole-image ATA downloads.
bool model_selects(run_settings& s, const char* dev, const drive_identity& id);

// What the download step came to.
enum flash_result {
  FLASH_NO_FILE,   // the firmware file did not open
  FLASH_FAILED,    // the download failed ("FW Download FAILED")
  FLASH_DONE,      // the drive took the image
  FLASH_DEFERRED,  // the drive took the image and saved it for a later activation
};

// The download (download.cpp): opens the firmware file, announces it and
// downloads it by the method that suits the drive; prints the failure lines.
flash_result flash_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                         const std::string& fw_file);

// Downloads the open firmware file by the method that suits the drive or the
// forced one. Every size limit of the method is checked from the file's
// size before it is read; ATA PASS-THROUGH never goes to a device that is
// not a disk. Stop signals are held from the first transfer on
// (hold_stop_signals). Returns 0, or -1 on any failure (after its message).
int download_fw(int fd, std::FILE* file, std::uint8_t segment_size, int force, drive_type type,
                std::uint8_t dl_mode, std::uint8_t device_type);

// TEST UNIT READY one second after a SCSI download: a failure is a warning.
void check_readiness(int fd);

// Verification after a rules-file download (config_select.cpp): reads the
// revision back and matches it against the rule. Returns the drive's
// outcome, 0 or 2, after its lines.
int verify_download(int fd, const char* dev, const drive_identity& id);
