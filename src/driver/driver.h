// The update driver: command line, device list, the run and each drive's
// sequence (open -> identify -> list -> select -> download -> verify ->
// outcome, in drive_flow.cpp) and the exit code.
//
// Steps report what happened and never end the process: only main() ends
// the run, with the code a step handed back.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// The segment of a download when neither -s nor -e gives one, in 512-byte
// blocks.
inline constexpr std::uint8_t DEFAULT_SEGMENT_BLOCKS = 64;

// Everything the command line decides.
struct run_settings {
  std::optional<std::string> fw_file;                  // -f
  std::optional<std::string> cfs_file;                 // -c, -k
  std::optional<std::string> model_number;             // -m, upper-cased
  std::vector<std::string> devices;                    // -d, or the /dev scan
  std::uint8_t list_flags = 0;                         // LIST_* bits
  std::uint8_t segment_size = DEFAULT_SEGMENT_BLOCKS;  // 512-byte segments; 0 = not segmented
  std::uint8_t dl_mode = ATA_DL_OFFSETS_SAVE;          // ATA DOWNLOAD MICROCODE subcommand
  int force_wb = 0;                                    // 0 or FORCE_WRITE_BUFFER
  int force_ata = 0;                                   // 0 or FORCE_ATA
  bool trusted_only = false;                           // -t
  bool report_only = false;                            // -k
  bool show_license = false;                           // -l
  std::int32_t tmc_value = 0;                          // --tmc
  bool c_repeated = false;
  bool f_repeated = false;
  bool m_repeated = false;
  int size_count = 0;                      // each -e or -s
  int tmc_count = 0;                       // each --tmc
  bool unsegmented = false;                // -u was the last of -e, -s and -u
  std::optional<std::string> report_file;  // --report
  bool dry_run = false;                    // --dry-run
  bool defer = false;                      // --defer
  bool activate = false;                   // --activate
  bool trace = false;                      // --trace: every command on standard error
  bool syslog = false;                     // --syslog: drive outcomes to the system log
  bool ignore_drive_limits = false;        // --ignore-drive-limits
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
  peripheral device;  // what the standard INQUIRY answered the device is
  bool trusted_computing;
  bool download_microcode;  // ATA drives: IDENTIFY says DOWNLOAD MICROCODE is supported
  identify_download_caps download_caps;  // ATA drives: IDENTIFY's DOWNLOAD MICROCODE fields
  bool full_identity;
  char new_fw[CFS_NEW_FW_SIZE];  // the rule's new-revision pattern
};

// ---- what the drive and the host path report (limits.cpp) -------------------

// Who reported a limit; the report names each (limit_source_name).
enum limit_source : std::uint8_t {
  SOURCE_NOT_REPORTED,
  SOURCE_IDENTIFY,      // the drive: ATA IDENTIFY DEVICE data
  SOURCE_IDENTIFY_LOG,  // the drive: the IDENTIFY DEVICE data log's Supported Capabilities page
  SOURCE_RSOC,          // the drive: REPORT SUPPORTED OPERATION CODES for WRITE BUFFER
  SOURCE_VPD_86H,       // the drive: the Extended INQUIRY Data VPD page
  SOURCE_READ_BUFFER,   // the drive: READ BUFFER's descriptor
  SOURCE_HOST,          // the host path: the queue's max_hw_sectors_kb, or BLKSECTGET
};
// "not-reported", "identify", "identify-log", "rsoc", "vpd-86h", "read-buffer", "host".
const char* limit_source_name(limit_source s);

// One reported fact: its value and who reported it; no value when nothing
// reported it.
template <typename T>
struct reported {
  std::optional<T> value;
  limit_source source = SOURCE_NOT_REPORTED;
};

// When a SCSI drive runs new microcode (ACTIVATE MICROCODE of page 86h).
enum activation_event : std::uint8_t {
  ACTIVATES_BEFORE_COMPLETION,  // before the final WRITE BUFFER completes
  ACTIVATES_AFTER_RESET,        // only after a power cycle or a hard reset
};

// Everything the drive and the host path say they can take. Where nothing
// reported a limit, it limits nothing: the download goes as it always has.
struct drive_limits {
  reported<bool> download_microcode;        // ATA: DOWNLOAD MICROCODE supported
  reported<bool> offsets_method;            // ATA: subcommands 03h and 0Eh supported
  reported<std::uint16_t> min_blocks;       // ATA: least 512-byte blocks per offsets transfer
  reported<std::uint16_t> max_blocks;       // ATA: most
  reported<bool> deferred_download;         // ATA: subcommands 0Eh and 0Fh supported
  reported<bool> write_buffer;              // SCSI: WRITE BUFFER supported
  reported<std::uint32_t> timeout_s;        // SCSI: WRITE BUFFER's recommended timeout
  reported<activation_event> activation;    // SCSI: when new microcode runs
  reported<std::uint8_t> offset_boundary;   // SCSI: offsets are multiples of 2^n; FFh offset 0 only
  reported<std::uint32_t> buffer_capacity;  // SCSI: bytes the microcode buffer holds
  reported<std::uint32_t> host_max_bytes;   // the host path: bytes one command carries
};

// What a run is about to ask of a drive: the probes sent for it.
struct limits_probe {
  bool write_buffer;  // the method: WRITE BUFFER (the SCSI probes), else DOWNLOAD MICROCODE
  bool sends_data;    // a download, which the host path carries; not an activation
  bool deferred;      // subcommand 0Eh or 0Fh: the IDENTIFY DEVICE data log is read
};

// The limits IDENTIFY DEVICE gave (an ATA drive's identity), with no
// command sent: what a listing reports.
drive_limits limits_from_identity(const drive_identity& id);

// limits_from_identity, and what the drive and the path answer to the
// probes of `what`: for WRITE BUFFER to a disk (a known PERIPHERAL DEVICE
// TYPE 00h: to an MMC drive A3h is SEND KEY), REPORT SUPPORTED OPERATION
// CODES and, for a download, the Extended INQUIRY Data page and READ
// BUFFER's descriptor; for DOWNLOAD MICROCODE the IDENTIFY DEVICE data log when
// deferred; for a download, the host path's largest transfer
// (sg_host_max_transfer). Read-only; prints nothing of its own
// (send_io's perror when a transport fails, which reports nothing).
drive_limits read_drive_limits(int fd, const drive_identity& id, const limits_probe& what);

// A limit a download or an activation would break.
enum limit_kind : std::uint8_t {
  LIMIT_NO_DOWNLOAD_MICROCODE,  // the drive has no DOWNLOAD MICROCODE
  LIMIT_NO_OFFSETS_METHOD,      // subcommand 03h or 0Eh without the offsets method
  LIMIT_NO_DEFERRED,            // subcommand 0Eh or 0Fh without deferred download
  LIMIT_NO_WRITE_BUFFER,        // the drive has no WRITE BUFFER
  LIMIT_HOST_TRANSFER,          // a transfer larger than the host path carries
  LIMIT_SEGMENT_RANGE,          // a segment outside the drive's least-to-most blocks
  LIMIT_BUFFER_CAPACITY,        // an image larger than the drive's buffer
  LIMIT_OFFSET_BOUNDARY,        // segment offsets off the drive's offset boundary
};
struct limit_breach {
  limit_kind kind;
  limit_source source;  // who reported the limit
  std::uint8_t mode;    // the command's mode or subcommand
  std::uint64_t asked;  // what broke it: a transfer's or the image's bytes, a segment's blocks
};

// The limits a use of the drive breaks, in the order they are judged: the
// command's support, then (with transfers) the host path's transfer, the
// segment range, the buffer capacity, the offset boundary. `t` is null for
// an activation (mode 0Fh), which carries no data. Pure.
std::vector<limit_breach> judge_limits(const drive_limits& l, bool write_buffer, std::uint8_t mode,
                                       const transfer_plan* t);

// The breach in words, with the limit and who reported it: "a transfer of
// 32768 bytes is larger than the 16384 bytes the host path carries per
// command (reported by the host path)".
std::string describe_breach(const limit_breach& b, const drive_limits& l);

// The limits a dry run used, in one line: "none reported" or each with its
// source.
std::string describe_limits(const drive_limits& l);

// ---- the run's files (outputs.cpp) --------------------------------------------

// A file as the kernel knows it, whatever name it was reached by.
struct file_id {
  dev_t dev;
  ino_t ino;
};

// The identity of what st describes; none for a device, which is told by
// what it is, not by its node (every /dev/null is one sink).
std::optional<file_id> file_identity(const struct stat& st);
std::optional<file_id> path_identity(const std::string& path);
std::optional<file_id> fd_identity(int fd);
// True when both are known and the same file.
bool same_file(const std::optional<file_id>& a, const std::optional<file_id>& b);

// A file the run reads, by the name it is opened by.
struct run_input {
  std::string name;
  const char* what;  // how a refusal names it ("the rules file of this run")
};

// Everything a run reads and writes: the one check of every output against
// every input. Inputs are looked up by name at each check.
struct run_files {
  std::vector<run_input> inputs;           // the -f file, the rules file, each rule's image
  std::optional<file_id> standard_output;  // as the run began
  std::optional<file_id> standard_error;   // as the run began
  std::optional<file_id> report;           // once it is open
  // How a refusal names the input an output is, or null when it is none.
  const char* input_named(const std::optional<file_id>& output) const;
  // How a refusal names the output an open input is, or null.
  const char* output_named(int fd) const;
};

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file the run opens later becomes one of them. Returns
// the closed ones as bits (1 << fd). Called first of all.
unsigned stand_in_for_closed_descriptors();

// What the run with these settings reads (the rules' images from
// run_rules) and where its standard streams go.
run_files run_files_of(const run_settings& s, const std::vector<std::string>& rule_images);

// "Error: OUTPUT is WHAT; nothing was written to it" on `to`.
void say_output_refused(std::FILE* to, const std::string& output, const char* what);

// Before anything is written: false, after the message on the other
// stream, when standard output or standard error is an input of the run.
bool streams_clear_of_inputs(const run_files& files);

// ---- outcomes (outcome.cpp) ---------------------------------------------------

// What a drive came to. Each step of a drive's sequence returns one; the run
// folds them (fold_outcome) and the report records them.
enum drive_outcome : std::uint8_t {
  OUTCOME_LISTED,              // a listing run, no download asked
  OUTCOME_UPDATED,             // the drive took the image (and it was verified, in rules-file mode)
  OUTCOME_UP_TO_DATE,          // rules: the drive runs the rule's new revision
  OUTCOME_NO_RULE,             // rules: no rule applies
  OUTCOME_MODEL_NOT_IN_RULES,  // rules: the model matches no rule
  OUTCOME_REVISION_NOT_IN_RULES,  // rules: the revision matches no rule of the model
  OUTCOME_SKIPPED,                // passed over: another model, no full identity, not for the rules
  OUTCOME_FAILED,                 // the download, its verification or the activation failed
  OUTCOME_NO_FILE,                // the firmware file did not open
  OUTCOME_UNREACHED,              // the drive could not be opened or identified
  OUTCOME_DEFERRED,               // the drive saved the image for a later activation
  OUTCOME_ACTIVATED,              // the drive activated its deferred microcode
  OUTCOME_PLANNED,                // a dry run: what would be sent could be sent
  OUTCOME_NOTHING_DEFERRED,       // --activate: the drive held no deferred microcode
  OUTCOME_NEEDS_UPDATE,           // -k: a rule names an image for the drive
  OUTCOME_UNCHANGED,              // --activate: taken, but the revision read after it is the same
  OUTCOME_COUNT
};

// How an outcome changes the run's result (run_state::run_result).
enum result_effect : std::uint8_t {
  RESULT_KEPT,      // the drive does not count
  RESULT_SET,       // the drive's code becomes the run's
  RESULT_SET_IF_OK  // the drive's code becomes the run's unless an earlier drive failed
};

// One row of the outcome table: the report's name for it, how bad it is
// for the run record's "worst" (higher is worse), the exit code the drive
// carries, and its effect on the run's result.
struct outcome_info {
  drive_outcome outcome;
  const char* report_name;
  int severity;
  int exit_code;
  result_effect effect;
};

// The row of an outcome.
const outcome_info& outcome_row(drive_outcome o);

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
  std::uint64_t bytes_sent = 0;                // carried in the accepted transfers
  std::optional<std::uint64_t> planned_transfers;
  std::optional<std::string> image;
  std::optional<std::string> image_sha256;  // of the bytes read, 64 lower-case hex digits
  std::optional<std::string> revision_after;
  std::optional<std::string> message;  // the failure's line
  std::optional<drive_outcome> outcome;
  drive_limits capabilities;         // what the drive and the path reported
  std::optional<bool> reset_needed;  // a completed download: the drive runs it after a reset
};

// The run's outcome and what lives for the whole run.
struct run_state {
  int run_result = EXIT_OK;
  int kv_count = 0;
  c_string cfs_text;                 // the rules, read before the first drive
  bool rules_announced = false;      // "Scanning" said, at the first drive that needs them
  const run_files* files = nullptr;  // what the run reads and writes
  std::size_t unreached = 0;         // drives that could not be opened or identified
  // Model mode: a matching SCSI drive switches the ATA drives after it to
  // whole-image downloads (DOWNLOAD MICROCODE subcommand 7).
  bool whole_image_ata = false;
};

// Folds one drive's outcome into the run. Returns the code that ends the run
// at once (a drive that could not be reached outside an iterating run), or
// -1 to go on.
int fold_outcome(const run_settings& s, run_state& st, drive_outcome o);

// The code a run that walked its whole device list ends with: 3 when no
// drive of a non-empty list could be opened and identified, 64 + N for a
// listing without failures, else the run's result.
int run_exit_code(const run_settings& s, const run_state& st, std::size_t drives);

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

// print_line (sg.h) prints the lines a report also keeps.

// ---- the device list (devices.cpp) ------------------------------------------

// Both return 0, or -1 after the perror message when the list cannot be
// built ("realloc", "scandir").
int add_device(run_settings& s, const char* path);
int scan_sg_devices(run_settings& s);

// The scan's filter: true when the entry's name begins "sg".
int sg_entry_filter(const struct dirent* entry);

// ---- signals (signals.cpp) ---------------------------------------------------

// The stop signals, SIGINT, SIGTERM, SIGHUP and SIGQUIT, held for one
// drive: they keep their default action until a step arms the hold at its
// first command to the drive (the first transfer of a download, the
// activation); from then on they are blocked, never interrupting a command,
// until the drive's outcome and record are written, and one that came then
// ends the run before the next drive (pass_on_stop_signal). A signal that
// was ignored when the hold began stays ignored. While the hold is armed a
// watcher thread takes each held signal as it comes and says at once, on
// standard error, that the run stops after `during`. Releasing (or the
// holder's end) takes every held signal so that none acts.
//
// Every piece of the record is the hold's own: the signal is read from a
// signalfd by the hold's watcher, not by a handler, so no state is shared
// between holds.
struct stop_signal_hold {
  std::string during;  // what the drive is doing ("the download to /dev/sg0")
  bool armed = false;
  sigset_t before{};  // the signal mask before the hold
  sigset_t held{};    // the stop signals held
  int signal_fd = -1;
  int wake_fd = -1;  // ends the watcher
  std::thread watcher;
  std::atomic<int> first{0};  // the first held signal that came, or 0
  stop_signal_hold() = default;
  stop_signal_hold(const stop_signal_hold&) = delete;
  stop_signal_hold& operator=(const stop_signal_hold&) = delete;
  ~stop_signal_hold() { release(); }
  // Holds the stop signals from now on; a second call changes nothing.
  void arm();
  // Ends the hold. Returns the first signal that came while held, or 0.
  int release();
};
// The signal's name ("SIGTERM").
const char* stop_signal_name(int sig);

// Ends the process by `sig` with its default action (no core file), once
// the run's outputs are settled, so that the caller sees the program killed
// by the signal that stopped it: a shell loop then stops as after any
// program killed by it. Does not return.
[[noreturn]] void pass_on_stop_signal(int sig);

// ---- the report (report.cpp) ------------------------------------------------

// The report of a run (--report FILE): JSON Lines, one drive record per
// drive with an outcome, and the run record last.
struct report_writer {
  int fd = -1;                     // none: no report
  int stdout_fd = -1;              // the report goes to the run's standard output, kept here
  bool stdout_was_closed = false;  // ... which was closed when the run began
  bool failed = false;             // a write failed: the report is written no more
  bool stdout_closed = false;      // standard output is settled: never flushed again
  bool dry_run = false;
  std::size_t drives = 0;
  std::size_t counts[OUTCOME_COUNT] = {};
};

// When the report is the run's standard output (--report -, or another name
// of the file standard output writes to: /dev/stdout, /proc/self/fd/1, the
// log it appends to), keeps standard output for the report (r.stdout_fd)
// and sends the run's text to standard error from now on; a standard output
// that was closed when the run began (stdout_was_closed) makes the report
// one that cannot be written. Returns true when it did so. Called before
// anything is written to standard output.
bool route_report(const run_settings& s, const run_files& files, report_writer& r,
                  bool stdout_was_closed);

// Opens the report: standard output kept by route_report, or s.report_file,
// created or opened without emptying it, mode 0644 before the umask, never
// waiting on a FIFO without a reader. Refused without being written to
// ("Error: --report FILE is a device; nothing was written to it"): a device
// (other than /dev/null, /dev/zero, /dev/full or a terminal), an input of
// the run (run_files::input_named), and the run's standard error, also
// when the report is standard output and standard error writes to the same
// file. Only then is a regular file emptied, and files.report set. A file
// that the open created is removed again when refused. Every record says
// whether the run is a dry run. Returns false after the message, or after
// the "--report FILE" perror message.
bool open_report(const run_settings& s, run_files& files, report_writer& r);

// The drive's record, one line in one write; counted for the run record.
// Nothing without an open report. A write that fails is said once on
// standard error ("Error: the report could not be written: ...") and ends
// the report's writing (r.failed); a regular file is cut back to the end of
// its last whole record.
void report_drive(report_writer& r, const drive_facts& f);

// The run record with the exit code the process ends with, then the report
// closed; called once standard output is settled (closed). Returns
// exit_code, or when the report could not be written (now or before)
// code_after_lost: what lost output makes of the run.
int finish_report(report_writer& r, int exit_code, int code_after_lost);

// ---- the run (drive_flow.cpp) -----------------------------------------------

// How a run that walked its drives ended.
struct run_end {
  int code;         // the exit code
  int stop_signal;  // the signal held during a drive that stopped the run, or 0
};

// Every device of the list in order, each by the per-drive sequence, with
// the rules read before (read_rules), each path released when its drive is
// done; each drive's record written to the
// report at its outcome. Returns the exit code: the code a drive's step
// ended the run with, 128 + the number of a signal held during a download or
// an activation, or run_exit_code.
run_end run_drives(run_settings& s, report_writer& report, const run_files& files, c_string rules);

// ---- the steps of one drive, in their order ---------------------------------

// Identification (identity.cpp): INQUIRY, the serial-number page, IDENTIFY
// DEVICE, the identity strings. Returns 0, or -1 after its message when
// INQUIRY was not answered or the serial-number page failed, with that
// message's line in `failure`.
int identify_drive(const run_settings& s, int fd, const char* dev, drive_identity& id,
                   std::string& failure);

// Where the drive's ATA commands go.
inline ata_device ata_target(int fd, const drive_identity& id) {
  return {fd, id.device};
}

// The drive's listing line, and its count toward 64 + N (identity.cpp).
void list_drive(const run_settings& s, run_state& st, const char* dev, drive_identity& id);

// The rules' answer for one drive (config_select.cpp).
struct cfs_selection {
  std::optional<std::string> fw_file;    // the image to download
  std::optional<drive_outcome> outcome;  // the drive's outcome without a download
  std::optional<int> end_run;            // the code that ends the run: the rules file is unusable
};

// The rules file of -c and -k, read before the first drive.
struct run_rules {
  c_string text;                    // the rule text; none when the file cannot be used
  std::vector<std::string> images;  // field 3 of every rule, the images the rules name
  int error = CFS_OK;               // why not: the cfs code of the load or the check
  int reason = 0;                   // errno, for a system error (CFS_ERR_NOMEM)
};

// Opens, reads, deciphers, decompresses and checks the whole rules file
// (cfs_check_rules), silently: a file that fails any of these is known
// before any drive is opened.
run_rules read_rules(const char* name);

// The message of why the rules file cannot be used, for its cfs code, on
// standard error ("Could not open %s", "Syntax error in %s", the system's
// text for `reason` with CFS_ERR_NOMEM, "Unknown error").
void say_rules_unusable(const char* name, int error, int reason);

// Rules-file selection with the rules read before the first drive:
// "Scanning" at the first drive that needs them, then the drive looked up;
// a found rule's new-revision pattern goes into id.new_fw. A drive the rules
// do not apply to gives an empty selection.
cfs_selection select_from_cfs(const run_settings& s, run_state& st, const char* dev,
                              drive_identity& id);

// Model mode (flash.cpp): true when the drive's model is the one asked
// for, after the skip message otherwise. A matching SCSI drive switches the
// rest of the run to whole-image ATA downloads (st.whole_image_ata).
bool model_selects(const run_settings& s, run_state& st, const char* dev, const drive_identity& id);

// ---- the download plan (plan.cpp) -------------------------------------------

// The notices a forced method prints before the download.
enum forced_notice : std::uint8_t {
  NOTICE_NONE,
  NOTICE_WRITE_BUFFER,         // "Force write buffer command"
  NOTICE_WRITE_BUFFER_ON_ATA,  // the warning for an ATA drive, then that notice
  NOTICE_ATA,                  // "Force ata passthrough"
  NOTICE_ATA_ON_SCSI,          // the warning for a non-ATA drive, then that notice
};

// Why a download cannot be sent, before any transfer plan is made.
enum plan_stop : std::uint8_t {
  STOP_NONE,
  STOP_FILE_TOO_LARGE,  // the image's length does not fit its signed 32-bit length
  STOP_NOT_A_DISK,      // ATA PASS-THROUGH to a device that does not take it
  STOP_TRANSFERS,       // the method cannot carry the image (plan_refusal says why)
  STOP_LIMIT,           // the drive or the host path cannot take it (breach says which)
};

// What a download sends, decided before anything is read or sent, the same
// for the real run and the dry run.
struct download_plan {
  plan_stop stop = STOP_NONE;
  bool method_known = false;  // write_buffer and notice are decided
  bool write_buffer = false;  // WRITE BUFFER; else DOWNLOAD MICROCODE through ATA PASS-THROUGH
  forced_notice notice = NOTICE_NONE;
  plan_refusal refusal = PLAN_OK;      // STOP_TRANSFERS: the method's reason
  transfer_plan transfers{};           // the mode and the transfers, when not stopped
  limit_breach breach{};               // STOP_LIMIT: the first limit the plan breaks
  std::vector<limit_breach> ignored;   // the drive's limits --ignore-drive-limits sends past
  std::optional<limit_breach> fitted;  // the default segment broke this; a size that fits is used
  std::uint16_t segment_blocks = 0;    // the segment the plan uses (0: not segmented)
};

// The method and mode of a download, decided from the settings and the
// drive alone: what the probes are sent for, and where the plan starts.
struct download_method {
  bool write_buffer;
  forced_notice notice;
  std::uint8_t mode;  // WRITE BUFFER mode or DOWNLOAD MICROCODE subcommand
};
download_method choose_download_method(const run_settings& s, const drive_identity& id,
                                       const run_state& st);

// The method that suits the drive, or the forced one (FORCE_*), with the
// notice it prints.
forced_notice choose_method(int force, drive_type type, bool* write_buffer);

// Plans the download of an image of `len` bytes to the drive: the method,
// the refusal of ATA PASS-THROUGH to a device that does not take it, the
// mode (deferred, segmented or whole, and the model-mode switch), the
// transfers with the method's limits, and everything the drive and the
// host path reported (`limits`): a command the drive lacks and a transfer
// they cannot take are refused; a default segment (no -s, -e or -u) that
// does not fit gives way to the largest that fits every limit; a longer
// recommended WRITE BUFFER timeout is used. With --ignore-drive-limits the
// drive's limits are only noted (ignored), the host path's still hold.
// Pure: sends, reads and prints nothing.
download_plan plan_download(const run_settings& s, const drive_identity& id, const run_state& st,
                            std::uint64_t len, const drive_limits& limits = {});

// The activation of deferred microcode judged as a download is: the method,
// the command's support by what the drive reported, the timeout. Pure.
struct activation_plan {
  bool write_buffer = false;
  forced_notice notice = NOTICE_NONE;
  std::optional<limit_breach> breach;  // refused: the limit it breaks
  std::vector<limit_breach> ignored;   // sent past with --ignore-drive-limits
  std::uint32_t timeout_ms = 0;
};
activation_plan plan_activation(const run_settings& s, const drive_identity& id,
                                const drive_limits& limits);

// The notice lines of a forced method.
void print_forced_notice(forced_notice notice);

// Prints the plan's notices and, when it is stopped, its refusal, as the
// download has always worded them; a limit's refusal names the drive, the
// limit and who reported it ("Error: DEV: ...; nothing is sent"); a fitted
// segment and each ignored limit get one line. Returns the refusal's line
// (without its newline), or an empty text when the plan is not stopped.
std::string print_plan_notices(const download_plan& p, const drive_identity& id, std::uint64_t len,
                               const char* dev, const drive_limits& limits);

// The refusal line of a broken limit, and the warning of one sent past.
std::string print_limit_refusal(const char* dev, const limit_breach& b, const drive_limits& l);
void print_ignored_limit(const char* dev, const limit_breach& b, const drive_limits& l);

// ---- the download and its outcome (flash.cpp) ----------------------------

// The download (flash.cpp): opens the firmware file, announces it,
// plans it (plan_download), reads it and downloads it by the plan; prints
// the failure lines. In a dry run (s.dry_run) the same plan is made and the
// plan line is printed instead of sending. Stop signals are held from the
// first transfer on (hold). The method, plan, what was carried and the
// image go into f. Returns OUTCOME_NO_FILE, OUTCOME_FAILED, OUTCOME_PLANNED,
// OUTCOME_DEFERRED (the drive saved the image for a later activation) or
// OUTCOME_UPDATED (the drive took it; no readiness check or verification
// yet).
drive_outcome flash_drive(const run_settings& s, const run_state& st, int fd, const char* dev,
                          const drive_identity& id, const std::string& fw_file, drive_facts& f,
                          stop_signal_hold& hold);

// The "not a disk" refusal of ATA PASS-THROUGH (takes_ata_pass_through):
// true after its message when the command must not go.
bool refuse_pass_through(bool write_buffer, const drive_identity& id);

// TEST UNIT READY one second after a SCSI download: a failure is a warning.
void check_readiness(int fd);

// Verification after a rules-file download (config_select.cpp): reads the
// revision back and matches it against the rule. Returns OUTCOME_UPDATED or
// OUTCOME_FAILED after its lines; the revision read goes into
// f.revision_after, the failure's line into f.message.
drive_outcome verify_download(int fd, const char* dev, const drive_identity& id, drive_facts& f);

// ---- activation (activate.cpp) ----------------------------------------------

// --activate for one drive: "Activating deferred microcode on DEV", the
// activation command of the drive's method (WRITE BUFFER mode 0Fh, or
// DOWNLOAD MICROCODE subcommand 0Fh, never as ATA PASS-THROUGH to a device
// that does not take it), the readiness check after a SCSI activation, the
// revision read again, and the outcome line. In a dry run only the line
// naming the command. Stop signals are held from the command on (hold).
// Returns OUTCOME_ACTIVATED, OUTCOME_UNCHANGED (the revision read after
// the activation is the one before it), OUTCOME_PLANNED,
// OUTCOME_NOTHING_DEFERRED or OUTCOME_FAILED.
drive_outcome activate_drive(const run_settings& s, int fd, const char* dev,
                             const drive_identity& id, drive_facts& f, stop_signal_hold& hold);

// ---- the system log (audit_log.cpp) ------------------------------------------

// --syslog: the system log opened as "ucodepush" (LOG_USER, with the process
// id). Nothing in a dry run, which sends nothing to record.
void open_audit_log(const run_settings& s);
bool audit_log_open();

// One line to the system log for a drive whose outcome is a download's, a
// deferral's or an activation's (updated, deferred, activated,
// nothing-deferred, unchanged, or failed once an image was named or an
// activation begun): "DEV: model M, serial S, revision BEFORE -> AFTER,
// image I, sha256 H, outcome O[: MESSAGE]", the revision after "not read"
// when it was not; LOG_NOTICE, LOG_ERR for a failure. Nothing unless the log
// is open.
void audit_drive(const drive_facts& f);
