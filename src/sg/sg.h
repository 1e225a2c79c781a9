// SCSI generic transport: the only code that talks to the Linux sg driver.
//
// Functions that send a command return what the command came to: an int
// (negative for failure, 0 or more for success) where the caller only
// needs to know whether it worked, or a value that names the answer where
// the caller acts on it (activation_answer). Pure helpers (the plans, the
// INQUIRY fields) send and print nothing. Messages are printed where a
// failure is seen.
#pragma once

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Process-wide diagnostic level. It starts at 0 and nothing raises it; every
// request carries verbose = (debug_level > 0).
extern int debug_level;

// Default timeout of a command, and the timeout of a microcode transfer and
// of an activation, in milliseconds. A drive that saves and activates
// microcode can take far longer than 5 s on its last transfer; aborting it
// mid-activation can leave the drive unusable.
inline constexpr std::uint32_t SG_CMD_TIMEOUT_MS = 5000;
inline constexpr std::uint32_t SG_DOWNLOAD_TIMEOUT_MS = 120000;

// WRITE BUFFER modes (SPC) the program sends. The DOWNLOAD MICROCODE
// subcommands (ACS) stand beside them in ata/ata.h; deferral and activation
// have the same numbers in both.
inline constexpr std::uint8_t WB_MODE_DOWNLOAD_SAVE = 0x05;          // whole image, save, activate
inline constexpr std::uint8_t WB_MODE_DOWNLOAD_OFFSETS_SAVE = 0x07;  // with offsets, save, activate
inline constexpr std::uint8_t WB_MODE_DOWNLOAD_OFFSETS_DEFER = 0x0E;  // with offsets, save, defer
inline constexpr std::uint8_t WB_MODE_ACTIVATE_DEFERRED = 0x0F;       // activate deferred microcode

// Direction codes of io_request::dir.
inline constexpr std::int8_t IO_DIR_BOTH = -4;
inline constexpr std::int8_t IO_DIR_FROM_DEV = -3;
inline constexpr std::int8_t IO_DIR_TO_DEV = -2;
inline constexpr std::int8_t IO_DIR_NONE = -1;

// Where an answer to ATA PASS-THROUGH carried the ATA registers.
enum ata_reg_layout : std::uint8_t {
  ATA_REGS_NONE,        // nowhere: the registers are 0
  ATA_REGS_DESCRIPTOR,  // SAT ATA Status Return descriptor (descriptor sense, or behind
                        // the 18 bytes of fixed sense)
  ATA_REGS_FIXED,       // SAT fixed format with VALID set (byte 0 F0h/F1h): ERROR,
                        // STATUS, DEVICE, COUNT in INFORMATION (Linux 6.10 and later
                        // when D_SENSE is clear)
  ATA_REGS_LINUX_61,    // fixed format with VALID clear (byte 0 70h/71h), at least 12
                        // bytes, no descriptor: bytes 8-11, where Linux 6.1 and earlier
                        // put ERROR, STATUS, DEVICE, COUNT of an ATA error (other
                        // targets leave them 0)
};

// The ATA registers of one answer, whatever its layout.
struct ata_registers {
  ata_reg_layout layout;
  std::uint8_t error;   // ERROR
  std::uint8_t status;  // STATUS
  std::uint8_t device;  // DEVICE
  std::uint8_t count;   // COUNT (SECTOR COUNT) 7:0
};

// One command for send_io. The caller owns the record and every buffer it
// points to. [in] fields are read, [out] fields written by send_io; an [out]
// field that a call does not write keeps what the caller left in it, so
// callers clear the record before their first submission.
struct io_request {
  int fd;                       // [in] handle from get_sg_fd
  const std::uint8_t* cdb;      // [in] command descriptor block, not copied
  std::uint8_t cdb_len;         // [in] 6, 10, 12 or 16
  std::int8_t dir;              // [in] -4..2, see send_io
  void* data;                   // [in] data buffer, may be null when data_len is 0
  std::uint32_t data_len;       // [in] bytes to transfer
  bool verbose;                 // [in] diagnostic output (debug_level > 0)
  std::uint32_t timeout_ms;     // [in] 0 means SG_CMD_TIMEOUT_MS
  std::uint8_t status;          // [out] SCSI status byte, when the driver was reached
  std::uint16_t host_status;    // [out] the midlayer's host byte, when the driver was reached
  std::uint16_t driver_status;  // [out] the midlayer's driver byte, when the driver was reached
  std::uint32_t duration_ms;    // [out] the driver's time for the command
  std::uint8_t sense_fmt;       // [out] sense byte 0, whole; only when sense came back
  std::uint8_t sense_key;       // [out] always, when the driver was reached
  std::uint8_t asc;             // [out] only from recognised sense formats
  std::uint8_t ascq;            // [out] only from recognised sense formats
  std::int32_t resid;           // [out] always, when the driver was reached
  ata_registers ata;            // [out] only when the sense bytes carry them (ata.layout)
  std::uint8_t sense_len;       // [out] always, when the driver was reached: bytes in sense
  std::uint8_t sense[32];       // [out] the sense bytes as returned, whatever their format
};

// A cleared request for one command: every [out] field zero, verbose from
// debug_level, timeout 0 meaning SG_CMD_TIMEOUT_MS.
io_request make_io_request(int fd, const std::uint8_t* cdb, std::uint8_t cdb_len, std::int8_t dir,
                           void* data = nullptr, std::uint32_t data_len = 0,
                           std::uint32_t timeout_ms = 0);

// Sets every [out] field to zero, as make_io_request leaves them: a request
// sent again for another transfer then shows only that transfer's answer.
void clear_io_results(io_request* req);

// SPC sense keys the callers act on. A command that succeeded: NO SENSE,
// or RECOVERED ERROR, which SAT also answers CK_COND with.
inline constexpr std::uint8_t SENSE_KEY_NO_SENSE = 0x00;
inline constexpr std::uint8_t SENSE_KEY_RECOVERED_ERROR = 0x01;
// Refused by the device or by the SAT layer.
inline constexpr std::uint8_t SENSE_KEY_ILLEGAL_REQUEST = 0x05;
inline constexpr std::uint8_t SENSE_KEY_ABORTED_COMMAND = 0x0B;
// Not carried out: a reset or a changed condition is reported first.
inline constexpr std::uint8_t SENSE_KEY_UNIT_ATTENTION = 0x06;

// Opens the device node read-write and non-blocking, checks that the sg
// driver is version 30000 or later and takes the drive's lock (lock_drive),
// held until the handle is closed: two runs of this program never work on
// one drive at once, through whatever nodes they name it, while programs
// that take no lock (sg3_utils, smartd) are not kept out. Returns the
// handle, or -1 after its own messages ("get_sg_fd" perror; or the
// SG_GET_VERSION_NUM line on stdout and its perror; or lock_drive's), with
// the handle closed. errno is kept across the messages.
int get_sg_fd(const char* path);

// Closes a handle and then lets its drive's lock go; returns close()'s
// result and prints nothing.
int release_sg_fd(int fd);

// Where the drive locks live, and the lock file of the drive at SCSI
// address `address` (host:channel:target:lun): <folder>/ucodepush-H:C:T:L.lock.
inline constexpr const char* DRIVE_LOCK_FOLDER = "/run/lock";
std::string drive_lock_file(const char* address);

// The lock of one run per drive, for the open node `fd` that `path` named.
// The drive's SCSI address comes from sysfs for the node's device number
// (/sys/dev/char/MAJ:MIN/device or /sys/dev/block/MAJ:MIN/device, a
// partition's from its disk), so that every node of one drive (sg, sd, sr,
// bsg, a partition, a copy made with mknod) takes one lock: an exclusive
// flock on the drive's lock file, which is created (mode 0644, the folder
// 0755 when missing) but never truncated, never opened through a symbolic
// link, and held by a descriptor kept with `fd` until unlock_drive(fd).
// Where sysfs gives no SCSI address, the node itself is locked (flock on
// `fd`). Returns 0, or -1 after one line on stderr: the "busy" line when
// another holder has the lock, else a system error message ("get_sg_fd:
// FILE: reason" for the folder or the lock file, "flock").
int lock_drive(int fd, const char* path);
// Closes the lock descriptor held with `fd`, if any; prints nothing.
void unlock_drive(int fd);

// The command trace (--trace). Set once, before the first command; while it
// is on, send_io writes one line on standard error for every command it
// sends, after the driver's answer and before any message about it:
//   trace: DEV cdb HEX; DIR LEN bytes; MS ms; status S host H driver D resid R[; sense HEX: key K
//   asc A ascq Q[; ata error E status S device D count C]]
// DEV is the path get_sg_fd opened the handle with ("fd N" for another
// handle), DIR one of none, to-dev, from-dev, to-from-dev; when the SG_IO
// call itself failed the line ends "; SG_IO failed: REASON" instead. The
// trace changes nothing that is sent, nor any answer, errno or message.
void set_command_trace(bool on);

// Submits one command through SG_IO and decodes status and sense into the
// record. Returns 0 when the driver completed the command, whatever the
// device's status. Returns -1 when dir is not understood (message on stdout,
// record untouched), when the ioctl failed, or when the transport failed the
// command (host_status, or driver_status other than DRIVER_SENSE): errno is
// then ETIMEDOUT or EIO and the "send_io" perror message has been written.
int send_io(io_request* req);

// The decoding half of send_io, apart from the ioctl: fills the [out] fields
// from a completed header and its sense buffer (at least sb_len_wr bytes,
// at most 32 are read). Sense is decoded once, here, for every caller: the
// response code is read with bit 7 (VALID) masked, so F0h/F1h are the fixed
// formats 70h/71h; the key, ASC and ASCQ come from the format's places, and
// the ATA registers from whichever layout a SAT layer used. Returns 0, or -1
// with errno set (ETIMEDOUT, EIO) when host_status or driver_status says the
// transport failed the command; prints nothing.
int decode_sg_reply(io_request* req, const sg_io_hdr_t* hdr, const std::uint8_t* sense);

// send_io, and when the answer is UNIT ATTENTION (a reset, a changed
// condition: the device did not carry the command out) the same command once
// more, with the result fields cleared. A second UNIT ATTENTION is the answer.
// Returns send_io's result of the last command sent.
int send_io_retry_ua(io_request* req);

// The smallest INQUIRY buffer send_inq takes.
inline constexpr std::uint32_t INQ_MIN_LEN = 96;
// SPC: standard INQUIRY data has at least 36 bytes (through PRODUCT
// REVISION LEVEL).
inline constexpr std::uint32_t INQ_STANDARD_LEN = 36;
// The Unit Serial Number vital product data page.
inline constexpr std::uint8_t VPD_UNIT_SERIAL = 0x80;

// A field of INQUIRY data: where it starts and how many bytes it has.
struct inquiry_field {
  std::size_t offset;
  std::size_t len;
};
// SPC standard INQUIRY data: T10 VENDOR IDENTIFICATION, PRODUCT
// IDENTIFICATION and PRODUCT REVISION LEVEL, blank-padded ASCII.
inline constexpr inquiry_field INQ_VENDOR{8, 8};
inline constexpr inquiry_field INQ_PRODUCT{16, 16};
inline constexpr inquiry_field INQ_REVISION{32, 4};
static_assert(INQ_REVISION.offset + INQ_REVISION.len == INQ_STANDARD_LEN);

// SAM status GOOD.
inline constexpr std::uint8_t SCSI_STATUS_GOOD = 0x00;

// What an INQUIRY came back with.
struct inq_answer {
  std::uint8_t status;     // SCSI status
  std::uint8_t sense_key;  // the answer's key
  std::uint32_t received;  // bytes the device sent: the allocation length less resid
};

// What a standard INQUIRY answer says the device is. The type is known only
// from an INQUIRY answered GOOD with the standard bytes: a zeroed or stale
// buffer reads as type 0, a disk, whatever the device is.
struct peripheral {
  bool known;         // the INQUIRY was answered
  std::uint8_t type;  // SPC PERIPHERAL DEVICE TYPE, byte 0 bits 4-0; 0 when not known
};
// SPC PERIPHERAL DEVICE TYPE 00h: a direct-access block device (a disk);
// 14h: a host-managed zoned block device (ZBC), a disk too (host-managed
// SMR drives behind libata report it).
inline constexpr std::uint8_t PERIPHERAL_DIRECT_ACCESS = 0x00;
inline constexpr std::uint8_t PERIPHERAL_HOST_MANAGED_ZONED = 0x14;

// True when the standard INQUIRY was answered: GOOD, key NO SENSE, and at
// least the standard bytes received.
bool inquiry_answered(const inq_answer& answer);
// The device type the standard INQUIRY data `inq` gives, known only when
// inquiry_answered(answer).
peripheral inquiry_peripheral(const std::uint8_t* inq, const inq_answer& answer);

// SPC Unit Serial Number page: PRODUCT SERIAL NUMBER from byte 4, as long as
// the low byte of PAGE LENGTH (byte 3) says.
inline constexpr std::size_t SERIAL_PAGE_SERIAL = 4;
inline constexpr std::size_t SERIAL_PAGE_HEADER = 4;
// The serial number's length in a page as it was answered: 0 when the answer
// holds no Unit Serial Number page (a sense key other than 0, too few bytes,
// PAGE CODE other than 80h; the buffer then holds no serial, or bytes the
// driver kept from an earlier command), else PAGE LENGTH, no more than the
// bytes received after the header.
std::size_t unit_serial_length(const std::uint8_t* page, const inq_answer& answer);

// INQUIRY: standard data (page 0) or the vital product data page `page`, at
// most 255 bytes (a longer buffer is asked for 255), sent once more after a
// UNIT ATTENTION (send_io_retry_ua). Returns send_io's result, whatever the
// drive answered; -1 when len is below INQ_MIN_LEN (message on stdout,
// nothing sent). `answer`, when given, receives what came back.
int send_inq(int fd, void* buf, std::uint32_t len, std::uint8_t page, inq_answer* answer = nullptr);

// TEST UNIT READY after a download. Returns 0 only when the drive reports
// UNIT ATTENTION with ASC 0x3F; otherwise prints the SENSE line (or the
// "send_io" perror) and returns -1.
int send_tur(int fd);

// ---- lines --------------------------------------------------------------------

// Prints one line on standard output, formatted as printf does (the format
// without its newline), and returns it: a failure's line that the caller
// can keep (the driver's report keeps them).
std::string print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- download plans ---------------------------------------------------------

// Why a download cannot be sent as asked. Each method words the refusal
// its own way (print_write_buffer_refusal, print_ata_download_refusal).
enum plan_refusal : std::uint8_t {
  PLAN_OK,
  PLAN_EMPTY_IMAGE,            // nothing to send
  PLAN_NO_SEGMENT,             // an offset mode with a segment of 0 blocks
  PLAN_WHOLE_IMAGE_TOO_LARGE,  // over the 8 MiB one whole-image command carries
  PLAN_OFFSETS_TOO_LARGE,      // an offset beyond what the command's field holds
  PLAN_NOT_WHOLE_BLOCKS,       // DOWNLOAD MICROCODE: not a whole number of 512-byte blocks
};

// A download as it is sent: the command's mode, the image's length and the
// transfers that carry it. Built by plan_write_buffer or plan_ata_download;
// the senders carry out exactly this.
struct transfer_plan {
  std::uint8_t mode;             // WRITE BUFFER mode or DOWNLOAD MICROCODE subcommand
  std::uint32_t len;             // bytes of the image
  std::uint32_t transfer_bytes;  // bytes of each full transfer; the last carries the rest
  std::uint32_t transfers;       // commands, the last partial one included
  bool whole_image;              // one command carries the whole microcode
  std::uint32_t timeout_ms;      // of each transfer; 0 means SG_DOWNLOAD_TIMEOUT_MS
};

// What the drive said of the image after the last transfer (ACS DOWNLOAD
// MICROCODE, COUNT with CK_COND): nothing (00h, or no registers, or WRITE
// BUFFER, which says nothing), applied (02h), or saved for a later
// activation (03h). COUNT 01h, more expected, fails the download.
enum download_account : std::uint8_t {
  ACCOUNT_NO_INDICATION,
  ACCOUNT_APPLIED,
  ACCOUNT_SAVED,
};

// What a sender carried: the transfers the drive took and their bytes, the
// transfer the drive answered GOOD without taking it whole (short_bytes of
// it not carried, at short_offset of the image), and the drive's account.
struct transfer_tally {
  std::uint32_t transfers;
  std::uint64_t bytes;
  std::uint32_t short_bytes;
  std::uint32_t short_offset;
  download_account account;
};

// The plan of a WRITE BUFFER download of `len` bytes in `mode` with
// `segment_blocks`. Modes 6 and 7, and mode 0Eh given segment blocks, go in
// segment_blocks x 512-byte transfers at increasing offsets; other modes in
// pieces of at most 8 MiB. Refused: a length of 0, modes 6 and 7 with 0
// segment blocks, an image over 8 MiB in the whole-image modes 4 and 5 (one
// command carries the whole microcode there), and a plan whose offsets reach
// 16 MiB (BUFFER OFFSET is 24 bits). Fills `plan` when not refused. Pure.
plan_refusal plan_write_buffer(std::uint8_t mode, std::uint8_t segment_blocks, std::uint64_t len,
                               transfer_plan* plan);
// The refusal's line on stdout, worded as send_write_buffer's. Returns the
// line without its newline (empty for PLAN_OK).
std::string print_write_buffer_refusal(plan_refusal why, std::uint8_t mode, std::uint64_t len);

// The refusal line of a plan check on stdout: "WHO: image of LEN bytes WHY".
// Returns it without its newline.
std::string print_plan_refusal(const char* who, std::uint64_t len, const char* why);

// Carries out a WRITE BUFFER plan with the progress line: one mark per
// accepted transfer, " . " for a full one and " : " for the last partial
// one, closed by " !". Every transfer is judged by its sense key: 0
// accepted; 6 (UNIT ATTENTION) means the drive did not carry it out, so
// after the "sense_key=0x06" line, "Ignoring unit attention" and " * " the
// same transfer is sent once more and gets its own mark when taken; any
// other key, or a second UNIT ATTENTION on that transfer, ends the download
// after its "sense_key=0x%02x" line. A transfer answered GOOD whose
// residual count says bytes of it did not move ends the download too
// (carried->short_bytes, no line here: the caller names the drive).
// Returns 0 when every transfer was accepted, -1 otherwise; `carried`
// receives what the drive took.
int write_buffer_transfers(int fd, const transfer_plan& plan, const std::uint8_t* image,
                           transfer_tally* carried);

// WRITE BUFFER microcode download: plan_write_buffer, its refusal printed
// (nothing sent), else write_buffer_transfers. `accepted`, when given,
// receives the number of transfers the drive took.
int send_write_buffer(int fd, std::uint8_t mode, std::uint8_t buffer_id,
                      std::uint8_t segment_blocks, const std::uint8_t* image, std::uint32_t len,
                      std::uint32_t* accepted = nullptr);

// What a drive answered to the activation of deferred microcode.
enum activation_answer {
  ACTIVATION_DONE,              // the drive activated it
  ACTIVATION_NOTHING_DEFERRED,  // the drive holds no deferred microcode
  ACTIVATION_FAILED,            // any other answer, after its failure lines
};

// WRITE BUFFER mode 0Fh (activate deferred microcode, SPC): no data, BUFFER
// ID 0, BUFFER OFFSET 0, PARAMETER LIST LENGTH 0, with the download timeout,
// sent once more after a UNIT ATTENTION (send_io_retry_ua). GOOD is
// ACTIVATION_DONE; ILLEGAL REQUEST with ASC 2Ch (COMMAND SEQUENCE ERROR:
// nothing was deferred), in any sense format, ACTIVATION_NOTHING_DEFERRED;
// any other key ACTIVATION_FAILED after the "sense_key=0x%02x" line, and a
// transport failure after send_io's perror message. timeout_ms 0 means
// SG_DOWNLOAD_TIMEOUT_MS.
activation_answer send_write_buffer_activate(int fd, std::uint32_t timeout_ms = 0);

// ---- what the drive and the host path report (probes.cpp) -------------------
//
// Each probe is read-only, sent once more after a UNIT ATTENTION
// (send_io_retry_ua), and prints nothing of its own but send_io's perror
// message when the transport fails. A command the drive rejects, or an
// answer that does not hold what was asked, reports nothing.

// REPORT SUPPORTED OPERATION CODES for one operation code (SPC-5).
struct rsoc_answer {
  bool reported;                // the one-command parameter data came back
  std::uint8_t support;         // SUPPORT (RSOC_SUPPORT_*)
  bool timeouts;                // CTDP: the command timeouts descriptor follows
  std::uint32_t nominal_s;      // NOMINAL COMMAND PROCESSING TIMEOUT, seconds
  std::uint32_t recommended_s;  // RECOMMENDED COMMAND TIMEOUT, seconds
};
// SPC-5 REPORT SUPPORTED OPERATION CODES, SUPPORT field values.
inline constexpr std::uint8_t RSOC_SUPPORT_NOT_AVAILABLE = 0x0;
inline constexpr std::uint8_t RSOC_SUPPORT_NOT_SUPPORTED = 0x1;
inline constexpr std::uint8_t RSOC_SUPPORT_STANDARD = 0x3;
inline constexpr std::uint8_t RSOC_SUPPORT_VENDOR = 0x5;
// The one-command parameter data of `len` bytes as answered. Pure.
rsoc_answer decode_rsoc_one_command(const std::uint8_t* data, std::uint32_t len);
// MAINTENANCE IN, REPORT SUPPORTED OPERATION CODES, REPORTING OPTIONS 001b
// (one command, no service action) with RCTD for `opcode`. Returns
// send_io's result; `out` holds what was reported (nothing when the drive
// rejected the command).
int send_rsoc_one_command(int fd, std::uint8_t opcode, rsoc_answer* out);

// SPC-5 Extended INQUIRY Data VPD page (86h).
inline constexpr std::uint8_t VPD_EXTENDED_INQUIRY = 0x86;
// ACTIVATE MICROCODE (byte 4, bits 7:6): 00b not said, 01b the new
// microcode runs before the final WRITE BUFFER completes, 10b only after a
// power on or hard reset (or a vendor-specific event); 11b reserved.
inline constexpr std::uint8_t ACTIVATE_NOT_SAID = 0x0;
inline constexpr std::uint8_t ACTIVATE_BEFORE_COMPLETION = 0x1;
inline constexpr std::uint8_t ACTIVATE_AFTER_RESET = 0x2;
// ACTIVATE MICROCODE of a page as it was answered: ACTIVATE_NOT_SAID when
// the answer holds no Extended INQUIRY Data page (a key other than 0, fewer
// than 5 bytes, PAGE CODE other than 86h). Pure.
std::uint8_t extended_inquiry_activation(const std::uint8_t* page, const inq_answer& answer);

// READ BUFFER descriptor (SPC-5 READ BUFFER, descriptor mode 03h) of one buffer.
struct read_buffer_descriptor {
  bool reported;
  std::uint8_t offset_boundary;  // buffer offsets are multiples of 2^n; FFh: offset 0 only
  std::uint32_t capacity;        // BUFFER CAPACITY, bytes (24 bits)
};
inline constexpr std::uint8_t OFFSET_BOUNDARY_ZERO_ONLY = 0xFF;
// The descriptor of `len` bytes as answered. Pure.
read_buffer_descriptor decode_read_buffer_descriptor(const std::uint8_t* data, std::uint32_t len);
// READ BUFFER(10) mode 03h for `buffer_id`. Returns send_io's result; `out`
// holds what was reported.
int send_read_buffer_descriptor(int fd, std::uint8_t buffer_id, read_buffer_descriptor* out);

// The largest transfer one SG_IO command on this node carries: the block
// layer refuses a larger one (EINVAL) before it reaches the drive. Read from
// the queue's max_hw_sectors_kb in sysfs, through the block device of the
// node's SCSI device; where it has none, BLKSECTGET on the sg descriptor,
// which the sg driver answers in bytes (the queue's max_sectors x 512).
// Returns 0 with *bytes set, or -1 (errno set, nothing printed) when
// neither answers.
int sg_host_max_transfer(int fd, std::uint32_t* bytes);
