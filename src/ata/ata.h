// ATA commands carried through a SCSI/ATA Translation layer (SAT): IDENTIFY
// DEVICE, the identity strings, the long firmware revision and DOWNLOAD
// MICROCODE. Every ATA command goes through one door, ata_pass_through,
// which refuses any device that is not a known disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sg/sg.h"

// Class of a drive, decided by the update driver from INQUIRY and IDENTIFY.
enum drive_type : int {
  DRIVE_ATA = 1,         // IDENTIFY works and the INQUIRY vendor begins "ATA"
  DRIVE_SCSI = 2,        // no form of ATA PASS-THROUGH returned IDENTIFY data
  DRIVE_ATA_VENDOR = 4,  // IDENTIFY works, the SAT layer reports its own vendor
};

inline constexpr std::size_t ATA_IDENTIFY_LEN = 512;
inline constexpr std::uint32_t FULL_MN_MIN_LEN = 41;
inline constexpr std::uint32_t FULL_FW_MIN_LEN = 46;

// ---- the door ---------------------------------------------------------------

// Where ATA commands go: the drive's sg handle and its device type as its
// standard INQUIRY answered it (inquiry_peripheral).
struct ata_device {
  int fd;
  peripheral type;
};

// True when the device takes ATA PASS-THROUGH: a disk (peripheral device
// type 00h, or 14h for a host-managed zoned disk) whose INQUIRY was
// answered. To an MMC drive (type 5) opcode A1h is BLANK, and libata relays
// it to an ATAPI drive unchanged; a device whose type is not known may be
// one. The driver's refusals ask this before printing theirs.
bool takes_ata_pass_through(const peripheral& p);

// SAT PROTOCOL field values the program uses.
enum ata_protocol : std::uint8_t {
  ATA_PROTOCOL_NON_DATA = 3,
  ATA_PROTOCOL_PIO_DATA_IN = 4,
  ATA_PROTOCOL_PIO_DATA_OUT = 5,
};

// The registers an ATA command is issued with (ACS): 16-bit FEATURES and
// COUNT and a 48-bit LBA, of which ATA PASS-THROUGH(12) carries the low
// 8 and 24 bits.
struct ata_taskfile {
  std::uint16_t features;
  std::uint16_t count;
  std::uint64_t lba;
  std::uint8_t device;
  std::uint8_t command;
};

// One ATA command and how it travels through SAT.
struct ata_command {
  ata_taskfile tf;
  ata_protocol protocol;
  bool cdb16;                    // ATA PASS-THROUGH(16); else (12)
  bool extend;                   // (16) only: EXTEND, a 48-bit command
  bool ck_cond;                  // CK_COND: the SAT layer returns the registers in sense data
  bool byt_blok;                 // BYT_BLOK: the transfer length counts 512-byte blocks, else bytes
  std::span<std::uint8_t> data;  // from the device for PIO Data-In, to it for Data-Out
  std::uint32_t timeout_ms;      // 0: the default command timeout
};

// What came of a command through the door.
struct ata_reply {
  bool sent;               // false: refused, the device is not a known disk; nothing sent
  int rc;                  // send_io's result of the last command sent (-1 when not sent)
  int err;                 // errno after a failed send_io
  std::uint8_t sense_key;  // the answer's key, in any sense format
  std::uint8_t asc;        // the answer's ASC and ASCQ
  std::uint8_t ascq;
  ata_registers regs;  // the registers, from whichever layout the SAT layer used
  std::int32_t resid;  // the residual count the driver reported
  bool data_arrived;   // a data-in command's data came (resid below the length)
};

// The door: builds the ATA PASS-THROUGH CDB from the command's fields (SAT),
// refuses unless takes_ata_pass_through(dev.type), and sends it, once more
// after a UNIT ATTENTION (send_io_retry_ua). Prints nothing of its own;
// send_io's perror message when the transport fails.
ata_reply ata_pass_through(const ata_device& dev, const ata_command& cmd);

// The command succeeded: sent, send_io returned 0, the key is NO SENSE or
// RECOVERED ERROR (which SAT uses for CK_COND's "ATA PASS THROUGH
// INFORMATION AVAILABLE"), ERROR is 0 and STATUS, where SAT placed it, has
// neither ERR nor DF set. Linux 6.1 and earlier answer a refusal with the
// registers in bytes of fixed sense that SAT gives other fields; such an
// answer is judged by its key alone.
bool ata_succeeded(const ata_reply& r);

// IDENTIFY DEVICE, any form, answered with its data. A command that failed
// never supplies data. When the answer holds the drive's STATUS register,
// the command succeeded unless BSY, DF or ERR is set there (whatever the
// key: on AHCI a PIO data-in command's STATUS comes from the PIO Setup FIS,
// which Linux 6.1 and 6.12 answer with ABORTED COMMAND although the data
// arrived); otherwise the key must be NO SENSE. An answer without data is no
// answer.
bool identify_answered(const ata_reply& r);

// ---- IDENTIFY ---------------------------------------------------------------

// The variants of ata_identify: bit 0 clear sends ATA PASS-THROUGH(16), set
// ATA PASS-THROUGH(12).
inline constexpr int ATA_IDENTIFY_PT16 = 2;
inline constexpr int ATA_IDENTIFY_PT12 = 1;

// Each IDENTIFY DEVICE below goes through the door and counts only when
// identify_answered.

// IDENTIFY DEVICE into buf (512 bytes, zeroed first) by the given variant.
// Returns 0 on success, a negative value when buf is null, the door refused,
// send_io failed or the command was not answered with IDENTIFY data.
int ata_identify(const ata_device& dev, std::uint8_t* buf, int variant);

// Model number (trimmed, at most 40 characters) and capacity in logical
// sectors. Returns the text's length, or negative: len below 41 (message on
// stderr), DRIVE_SCSI (no command), send_io's failure, or an IDENTIFY not
// answered (pdata then holds empty text, capacity is not written).
int get_full_mn_sz(const ata_device& dev, char* pdata, std::uint32_t len, drive_type type,
                   std::uint64_t* capacity);

// Full firmware revision (standard IDENTIFY, then the vendor form). Returns
// the number of bytes placed, or negative: len below 46 (message on stderr),
// DRIVE_SCSI (no command), send_io's failure, or a standard IDENTIFY not
// answered (pdata untouched). A vendor form the drive refuses gives the
// IDENTIFY revision, as for a drive that ignores the form.
int get_full_fw(const ata_device& dev, char* pdata, std::uint32_t len, drive_type type);

// ---- DOWNLOAD MICROCODE -----------------------------------------------------

// DOWNLOAD MICROCODE subcommands (ACS) the program sends; the WRITE BUFFER
// modes stand beside them in sg/sg.h.
inline constexpr std::uint8_t ATA_DL_OFFSETS_SAVE = 0x03;   // with offsets, save for use now
inline constexpr std::uint8_t ATA_DL_WHOLE_SAVE = 0x07;     // the whole image at once, save
inline constexpr std::uint8_t ATA_DL_OFFSETS_DEFER = 0x0E;  // with offsets, activate later
inline constexpr std::uint8_t ATA_DL_ACTIVATE = 0x0F;       // activate the deferred microcode
static_assert(ATA_DL_OFFSETS_DEFER == WB_MODE_DOWNLOAD_OFFSETS_DEFER &&
                  ATA_DL_ACTIVATE == WB_MODE_ACTIVATE_DEFERRED,
              "deferral and activation are 0Eh and 0Fh in both methods");

// The plan of a DOWNLOAD MICROCODE download of `len` bytes with subcommand
// `mode` and `segment_blocks`: subcommand 7 sends the whole image in one
// command with its block count; the others send segment_blocks x 512-byte
// transfers, or pieces of at most 8 MiB when segment_blocks is 0. Refused: a
// length of 0, an image that is not a whole number of 512-byte blocks, an
// image over 8 MiB for subcommand 7, and plans whose block offsets do not
// fit their 16-bit field. Fills `plan` when not refused. Pure.
plan_refusal plan_ata_download(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len,
                               transfer_plan* plan);
// The refusal's line on stdout, worded as send_ata_download's. Returns the
// line without its newline (empty for PLAN_OK).
std::string print_ata_download_refusal(plan_refusal why, std::uint64_t len);

// Carries out a DOWNLOAD MICROCODE plan through ATA PASS-THROUGH(12) with
// CK_COND and the progress line. Each transfer is judged by ata_succeeded;
// a failure prints the "ATA Ret" line (ERROR, DEVICE and STATUS from the
// descriptor or SAT's fixed layout) and the "send_io" perror. A transfer
// that succeeded but whose residual count says bytes did not move ends the
// download (carried->short_bytes, no line here: the caller names the
// drive). The COUNT of the last answer is the drive's account (ACS): 01h,
// more segments expected, means the drive did not get its whole image and
// fails the download after its message; 02h and 03h go into
// carried->account. Returns 0 when every transfer succeeded, -1 otherwise;
// `carried` receives what the drive took.
int ata_download_transfers(const ata_device& dev, const transfer_plan& plan,
                           const std::uint8_t* pdata, transfer_tally* carried);

// DOWNLOAD MICROCODE: plan_ata_download, its refusal printed (nothing sent),
// else ata_download_transfers. `accepted`, when given, receives the number
// of transfers that succeeded.
int send_ata_download(const ata_device& dev, std::uint8_t mode, std::uint16_t segment_blocks,
                      const std::uint8_t* pdata, std::uint32_t len,
                      std::uint32_t* accepted = nullptr);

// DOWNLOAD MICROCODE subcommand 0Fh (ACS: activate downloaded microcode), a
// non-data command through ATA PASS-THROUGH(12) with CK_COND, as the
// download goes, or through ATA PASS-THROUGH(16) when the SAT layer does not
// know the 12-byte form (ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE);
// with the download timeout. Judged by ata_succeeded: success is
// ACTIVATION_DONE; the command aborted (ERROR ABRT: the drive holds no
// deferred microcode) ACTIVATION_NOTHING_DEFERRED; any other answer
// ACTIVATION_FAILED after the "ATA Ret" line, or after send_io's perror
// message when the transport failed it, or silently when the door refused.
activation_answer ata_activate_deferred(const ata_device& dev);

// ---- identity strings -------------------------------------------------------

// isspace() in the C locale, without the locale: bytes from 0x80 up never
// match.
bool is_c_space(char c);

// In-place trims. trim_right: C-locale isspace; trim_left: " \t\n\v\f";
// trim_both: trim_left then trim_right. A null pointer is accepted.
void trim_right(char* s);
void trim_left(char* s);
void trim_both(char* s);

// ATA string rule: copies a text field of `words` words from IDENTIFY data,
// exchanging the two bytes of each word. out receives 2 x words bytes and no
// terminator.
void ata_string(char* out, const std::uint8_t* field, std::size_t words);

// Fields of 512-byte IDENTIFY DEVICE data (ACS). The texts come by the ATA
// string rule, untrimmed and without a terminator: the serial number (words
// 10-19) in IDENTIFY_SERIAL_LEN characters, the firmware revision (words
// 23-26) in IDENTIFY_FW_REV_LEN.
inline constexpr std::size_t IDENTIFY_SERIAL_LEN = 20;
inline constexpr std::size_t IDENTIFY_FW_REV_LEN = 8;
void identify_serial(const std::uint8_t* identify, char* out);
void identify_fw_revision(const std::uint8_t* identify, char* out);
// Word 48 bit 0: the Trusted Computing feature set is supported.
bool identify_trusted_computing(const std::uint8_t* identify);
// Word 83 bit 0, with the word marked valid (bits 15:14 = 01b): the drive
// supports DOWNLOAD MICROCODE.
bool identify_download_microcode(const std::uint8_t* identify);

// ---- what the drive says of DOWNLOAD MICROCODE (capabilities.cpp) -----------

// The DOWNLOAD MICROCODE fields of IDENTIFY DEVICE data (ACS-4, IDENTIFY DEVICE data). A
// field whose word is not marked valid, and words 234-235 of 0000h or
// FFFFh, are not reported.
struct identify_download_caps {
  bool microcode_reported;   // word 83 valid (bits 15:14 = 01b)
  bool microcode;            // word 83 bit 0 or word 86 bit 0: DOWNLOAD MICROCODE supported
  bool offsets_reported;     // word 86 bit 15 and word 119 bits 15:14 = 01b: words 119-120 valid
  bool offsets;              // word 119 bit 4 or word 120 bit 4: the offsets method (03h, 0Eh)
  std::uint16_t min_blocks;  // word 234: least 512-byte blocks per offsets transfer; 0 not reported
  std::uint16_t max_blocks;  // word 235: most; 0 not reported
  bool general_logging;      // word 84 bit 5 (valid word): READ LOG EXT is supported
};
identify_download_caps identify_download_capabilities(const std::uint8_t* identify);

// What the Supported Capabilities page of the IDENTIFY DEVICE data log says
// of deferred download (ACS-4, IDENTIFY DEVICE data log, Supported Capabilities page:
// DOWNLOAD MICROCODE CAPABILITIES).
struct identify_log_caps {
  bool reported;          // the page came back and its qword is valid
  bool offsets_deferred;  // DM OFFSETS DEFERRED SUPPORTED: subcommands 0Eh and 0Fh
};
// The page (512 bytes) as it was answered. Pure.
identify_log_caps decode_supported_capabilities(const std::uint8_t* page);
// READ LOG EXT (ACS-4) of the IDENTIFY DEVICE data log (30h), page 03h,
// one 512-byte block by PIO Data-In through ATA PASS-THROUGH(16) with
// EXTEND, through the door. Sent only when `caps` says the drive has
// READ LOG EXT; an answer without the page (a drive or SAT layer that
// refuses the command, no data) reports nothing. Prints nothing of its own.
identify_log_caps ata_read_supported_capabilities(const ata_device& dev,
                                                  const identify_download_caps& caps);

// The pure halves of get_full_mn_sz and get_full_fw, on answers already read:
// the same text rules and the same results, with no command sent.
int model_from_identify(const std::uint8_t* identify, char* pdata, std::uint32_t len,
                        std::uint64_t* capacity);
// first: the standard IDENTIFY answer; second: the buffer after the vendor
// form (the first answer overwritten as far as the transport wrote it).
int full_fw_from_answers(const std::uint8_t* first, const std::uint8_t* second, char* pdata,
                         std::uint32_t len);
