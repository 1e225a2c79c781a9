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
  int size_count = 0;                      // each -e or -s
  int tmc_count = 0;                       // each --tmc
  bool unsegmented = false;                // -u was given
  std::optional<std::string> report_file;  // --report
  bool dry_run = false;                    // --dry-run
  bool defer = false;                      // --defer
  bool activate = false;                   // --activate
  bool trace = false;                      // --trace: every command on standard error
  bool syslog = false;                     // --syslog: drive outcomes to the system log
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
  bool download_microcode;  // ATA drives: IDENTIFY says DOWNLOAD MICROCODE is supported
  bool full_identity;
  char new_fw[CFS_NEW_FW_SIZE];  // the rule's new-revision pattern
};

// A drive's outcome, as the report names it (report.cpp).
enum drive_outcome {
  OUTCOME_LISTED,              // a listing run, no download asked
  OUTCOME_UPDATED,             // the drive took the image (and it was verified, in rules-file mode)
  OUTCOME_UP_TO_DATE,          // rules: EXIT_UP_TO_DATE
  OUTCOME_NO_RULE,             // rules: EXIT_NO_RULE
  OUTCOME_MODEL_NOT_IN_RULES,  // rules: EXIT_MODEL_MISMATCH
  OUTCOME_REVISION_NOT_IN_RULES,  // rules: EXIT_FW_MISMATCH
  OUTCOME_SKIPPED,                // passed over: another model, no full identity, not for the rules
  OUTCOME_FAILED,                 // the download, its verification or the activation failed; or the
                                  // drive could not be opened or identified
  OUTCOME_DEFERRED,               // the drive saved the image for a later activation
  OUTCOME_ACTIVATED,              // the drive activated its deferred microcode
  OUTCOME_PLANNED,                // a dry run: what would be sent could be sent
  OUTCOME_NOTHING_DEFERRED,       // --activate: the drive held no deferred microcode
  OUTCOME_NEEDS_UPDATE,           // -k: a rule names an image for the drive
};

// What is known of one drive for the report, gathered while it is handled.
// Empty optionals are unknown or not applicable.
struct drive_facts {
  std::string device;
  bool identified = false;  // the identity fields below hold the drive's identity
  ::drive_type kind = DRIVE_SCSI;
  std::string vendor, model, serial, revision;
  std::optional<std::string> long_revision;    // full_fw, with a full identity
  std::optional<bool> write_buffer;            // the method: WRITE BUFFER, or DOWNLOAD MICROCODE
  std::optional<unsigned> mode;                // WRITE BUFFER mode or DOWNLOAD MICROCODE subcommand
  std::optional<std::uint64_t> segment_bytes;  // bytes per transfer; 0: the whole image at once
  std::uint64_t transfers = 0;                 // accepted by the drive
  std::uint64_t bytes_sent = 0;                // in the accepted transfers
  std::optional<std::uint64_t> planned_transfers;
  std::optional<std::string> image;
  std::optional<std::string> image_sha256;  // of the bytes read, 64 lower-case hex digits
  std::optional<std::string> revision_after;
  std::optional<std::string> message;  // the failure's line
  std::optional<drive_outcome> outcome;
  int exit_code = EXIT_OK;  // the code the outcome carries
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
// --help: what the program does, every option and mode, every exit status.
void print_help();
// --version: "ucodepush 0.4.3", the version the banner shows.
void print_version();

// Prints one line on standard output, formatted as printf does (the format
// without its newline), and returns it: a failure's line for the report.
std::string print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
// INQUIRY or the serial-number page failed, with that message's line in
// `failure`.
int identify_drive(const run_settings& s, int fd, const char* dev, drive_identity& id,
                   std::string& failure);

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
  FLASH_FAILED,    // the download failed ("FW Download FAILED"), or in a dry run could not be
                   // sent ("Dry run: F could not be sent to DEV")
  FLASH_DONE,      // the drive took the image
  FLASH_DEFERRED,  // the drive took the image and saved it for a later activation
  FLASH_PLANNED,   // a dry run: the image could be sent; nothing was
};

// The download (download.cpp): opens the firmware file, announces it and
// downloads it by the method that suits the drive; prints the failure lines.
// In a dry run (s.dry_run) the same decisions are made and the plan line is
// printed instead of sending. The method, plan, transfers and image go into f.
flash_result flash_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                         const std::string& fw_file, drive_facts& f);

// True for WRITE BUFFER, false for ATA DOWNLOAD MICROCODE: the forced method
// (FORCE_*), else the one that suits the drive; after the notices of a
// forced method.
bool choose_write_buffer(int force, drive_type type);

// The "not a disk" refusal of ATA PASS-THROUGH (peripheral device type other
// than 0): true after its message when the command must not go.
bool refuse_pass_through(bool write_buffer, std::uint8_t device_type);

// TEST UNIT READY one second after a SCSI download: a failure is a warning.
void check_readiness(int fd);

// Verification after a rules-file download (config_select.cpp): reads the
// revision back and matches it against the rule. Returns the drive's
// outcome, 0 or 2, after its lines; the revision read goes into
// f.revision_after, the failure's line into f.message.
int verify_download(int fd, const char* dev, const drive_identity& id, drive_facts& f);

// ---- activation (activate.cpp) ----------------------------------------------

// --activate for one drive: "Activating deferred microcode on DEV", the
// activation command of the drive's method (WRITE BUFFER mode 0Fh, or
// DOWNLOAD MICROCODE subcommand 0Fh, never as ATA PASS-THROUGH to a device
// that is not a disk), the readiness check after a SCSI activation, the
// revision read again, and the outcome line. In a dry run only the line
// naming the command. Stop signals are held from the command on. Sets
// f.outcome and f.exit_code (0 or 2) and returns the exit code.
int activate_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                   drive_facts& f);

// ---- the report (report.cpp) ------------------------------------------------

// Opens s.report_file for the report: created or emptied, mode 0644 before
// the umask, never waiting on a FIFO without a reader. A device (other
// than /dev/null, /dev/zero, /dev/full or a terminal), the run's rules file
// and its firmware file are refused without being written to ("Error:
// --report FILE is a device; nothing was written to it"). Every record says
// whether the run is a dry run. Returns false after the message, or after
// the "--report FILE" perror message.
bool open_report(const run_settings& s);

// The drive's record, one line flushed at once; counted for the run record.
// Nothing without an open report. A write that fails is said once on
// standard error ("Error: the report could not be written: ...") and ends
// the report's writing (report_failed).
void report_drive(const drive_facts& f);

// The run record with the exit code the process ends with, then the report
// closed; called once standard output is settled (closed). Returns exit_code, or when the report
// could not be written (now or before) code_after_lost: what lost output makes of the run.
int finish_report(int exit_code, int code_after_lost);

// An open report that has failed to be written.
bool report_failed();
bool report_open();

// The outcome's name in the report and in the system log ("updated").
const char* outcome_name(drive_outcome o);

// ---- the system log (audit_log.cpp) ------------------------------------------

// --syslog: the system log opened as "ucodepush" (LOG_USER, with the process
// id). Nothing in a dry run, which sends nothing to record.
void open_audit_log(const run_settings& s);
bool audit_log_open();

// One line to the system log for a drive whose outcome is a download's, a
// deferral's or an activation's (updated, deferred, activated,
// nothing-deferred, or failed once an image was named or an activation
// begun): "DEV: model M, serial S, revision BEFORE -> AFTER, image I, sha256
// H, outcome O[: MESSAGE]", the revision after "not read" when it was not;
// LOG_NOTICE, LOG_ERR for a failure. Nothing unless the log is open.
void audit_drive(const drive_facts& f);
