// SCSI generic transport: the only code that talks to the Linux sg driver.
//
// Return contract, as everywhere in the program: negative for failure, 0 or
// more for success. Messages are printed where a failure is seen.
#pragma once

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Process-wide diagnostic level. It starts at 0 and nothing raises it; every
// request carries verbose = (debug_level > 0).
extern int debug_level;

// Default timeout of a command, and the timeout of a microcode transfer, in
// milliseconds. A drive that saves and activates microcode can take far
// longer than 5 s on its last transfer; aborting it mid-activation can leave
// the drive unusable.
inline constexpr std::uint32_t SG_CMD_TIMEOUT_MS = 5000;
inline constexpr std::uint32_t SG_DOWNLOAD_TIMEOUT_MS = 120000;

// Direction codes of io_request::dir.
inline constexpr std::int8_t IO_DIR_BOTH = -4;
inline constexpr std::int8_t IO_DIR_FROM_DEV = -3;
inline constexpr std::int8_t IO_DIR_TO_DEV = -2;
inline constexpr std::int8_t IO_DIR_NONE = -1;

// One command for send_io. The caller owns the record and every buffer it
// points to. [in] fields are read, [out] fields written by send_io; an [out]
// field that a call does not write keeps what the caller left in it, so
// callers clear the record before their first submission.
struct io_request {
  int fd;                    // [in] handle from get_sg_fd
  const std::uint8_t* cdb;   // [in] command descriptor block, not copied
  std::uint8_t cdb_len;      // [in] 6, 10, 12 or 16
  std::int8_t dir;           // [in] -4..2, see send_io
  void* data;                // [in] data buffer, may be null when data_len is 0
  std::uint32_t data_len;    // [in] bytes to transfer
  bool verbose;              // [in] diagnostic output (always false)
  std::uint32_t timeout_ms;  // [in] 0 means SG_CMD_TIMEOUT_MS
  std::uint8_t sense_fmt;    // [out] sense byte 0, whole; only when sense came back
  std::uint8_t sense_key;    // [out] always, when the driver was reached
  std::uint8_t asc;          // [out] only from recognised sense formats
  std::uint8_t ascq;         // [out] only from recognised sense formats
  std::int32_t resid;        // [out] always, when the driver was reached
  std::uint8_t ata_error;    // [out] only from an ATA Status Return descriptor
  std::uint8_t ata_device;   // [out] only from an ATA Status Return descriptor
  std::uint8_t ata_status;   // [out] only from an ATA Status Return descriptor
  bool ata_desc;             // [out] set true when that descriptor was found
  std::uint8_t sense_len;    // [out] always, when the driver was reached: bytes in sense
  std::uint8_t sense[32];    // [out] the sense bytes as returned, whatever their format
};

// A cleared request for one command: every [out] field zero, verbose from
// debug_level, timeout 0 meaning SG_CMD_TIMEOUT_MS.
io_request make_io_request(int fd, const std::uint8_t* cdb, std::uint8_t cdb_len, std::int8_t dir,
                           void* data = nullptr, std::uint32_t data_len = 0,
                           std::uint32_t timeout_ms = 0);

// Sets every [out] field to zero, as make_io_request leaves them: a request
// sent again for another transfer then shows only that transfer's answer.
void clear_io_results(io_request* req);

// Where an answer to ATA PASS-THROUGH carried the ATA registers.
enum ata_reg_layout : std::uint8_t {
  ATA_REGS_NONE,        // nowhere: the fields below are 0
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
  std::uint8_t sense_key;  // the answer's key; for ATA_REGS_FIXED from byte 2, which
                           // send_io does not decode; otherwise send_io's sense_key
  ata_reg_layout layout;
  std::uint8_t error;   // ERROR
  std::uint8_t status;  // STATUS
  std::uint8_t device;  // DEVICE
  std::uint8_t count;   // COUNT (SECTOR COUNT) 7:0
};

// Reads the ATA registers from the sense bytes a completed request holds.
// Prints nothing; the request is not changed.
ata_registers read_ata_registers(const io_request& req);

// The sense key of a completed request's answer: send_io's sense_key, or for
// fixed-format sense with the VALID bit set (byte 0 F0h/F1h), which send_io
// leaves undecoded, byte 2.
std::uint8_t answer_sense_key(const io_request& req);

// SPC sense key UNIT ATTENTION.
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

// Submits one command through SG_IO and decodes status and sense into the
// record. Returns 0 when the driver completed the command, whatever the
// device's status. Returns -1 when dir is not understood (message on stdout,
// record untouched), when the ioctl failed, or when the transport failed the
// command (host_status, or driver_status other than DRIVER_SENSE): errno is
// then ETIMEDOUT or EIO and the "send_io" perror message has been written.
int send_io(io_request* req);

// The decoding half of send_io, apart from the ioctl: fills the [out] fields
// from a completed header and its sense buffer (at least sb_len_wr bytes,
// at most 32 are read). Returns 0, or -1 with errno set (ETIMEDOUT, EIO) when
// host_status or driver_status says the transport failed the command; prints
// nothing.
int decode_sg_reply(io_request* req, const sg_io_hdr_t* hdr, const std::uint8_t* sense);

// send_io, and when the answer is UNIT ATTENTION (a reset, a changed
// condition: the device did not carry the command out) the same command once
// more, with the result fields cleared. A second UNIT ATTENTION is the answer.
// Returns send_io's result of the last command sent.
int send_io_retry_ua(io_request* req);

// The smallest INQUIRY buffer send_inq takes.
inline constexpr std::uint32_t INQ_MIN_LEN = 96;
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
// SPC PERIPHERAL DEVICE TYPE, standard INQUIRY byte 0 bits 4-0. Only a
// direct-access block device (a disk) is sent ATA PASS-THROUGH: to an MMC
// drive (type 5) opcode A1h is BLANK.
inline constexpr std::uint8_t PERIPHERAL_DIRECT_ACCESS = 0x00;
inline std::uint8_t inquiry_device_type(const std::uint8_t* inq) {
  return inq[0] & 0x1F;
}

// What an INQUIRY came back with.
struct inq_answer {
  std::uint8_t sense_key;  // the answer's key (answer_sense_key)
  std::uint32_t received;  // bytes the device sent: the allocation length less resid
};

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

// The refusal line of a plan check, on stdout: "WHO: image of LEN bytes
// WHY" (WHY says what the command cannot carry). Both download methods
// word their refusals this way.
void print_plan_refusal(const char* who, std::uint64_t len, const char* why);

// The plan check of WRITE BUFFER: whether send_write_buffer would send an
// image of `len` bytes in `mode` with `segment_blocks`. Refused, after the
// message on stdout: a length of 0, modes 6 and 7 with 0 segment blocks, an
// image over 8 MiB in the whole-image modes 4 and 5 (one command carries the
// whole microcode there), and a plan whose offsets reach 16 MiB. Returns 0,
// or -1 when refused. Sends nothing; the download uses it, and so can a
// check of an image before any drive is touched.
int check_write_buffer_plan(std::uint8_t mode, std::uint8_t segment_blocks, std::uint64_t len);

// The transfers of a download plan: how many commands carry the image, and
// the bytes each carries (the last one may carry fewer).
struct download_plan {
  std::uint64_t transfers;
  std::uint64_t transfer_bytes;
};

// The transfers send_write_buffer makes for a plan check_write_buffer_plan
// accepts (len not 0). Sends and prints nothing.
download_plan write_buffer_plan(std::uint8_t mode, std::uint8_t segment_blocks, std::uint64_t len);

// The WRITE BUFFER modes whose command carries the whole microcode (4 and 5).
bool is_whole_image_write_buffer(std::uint8_t mode);

// WRITE BUFFER microcode download with the progress line. Modes 6 and 7, and
// mode 0Eh (download with offsets, save, defer activation) given segment
// blocks, send segment_blocks x 512-byte transfers at increasing offsets;
// other modes send pieces of at most 8 MiB. Returns 0 when every transfer was accepted, -1
// otherwise. A plan check_write_buffer_plan refuses is refused with its
// message, nothing sent.
// Progress: one mark per accepted transfer, " . " for a full one and " : "
// for the last partial one, closed by " !". Every transfer, the last one
// included, is judged by its sense key: 0 accepted; 6 (UNIT ATTENTION) means
// the drive did not carry it out, so after the "sense_key=0x06" line,
// "Ignoring unit attention" and " * " the same transfer is sent once more and
// gets its own mark when taken; any other key, or a second UNIT ATTENTION on
// that transfer, ends the download after its "sense_key=0x%02x" line.
// `accepted`, when given, receives the number of transfers the drive took.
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
// ACTIVATION_DONE; CHECK CONDITION, ILLEGAL REQUEST with ASC 2Ch (COMMAND
// SEQUENCE ERROR: nothing was deferred) ACTIVATION_NOTHING_DEFERRED; any
// other key ACTIVATION_FAILED after the "sense_key=0x%02x" line, and a
// transport failure after send_io's perror message.
activation_answer send_write_buffer_activate(int fd);
