// ATA commands carried through a SCSI/ATA Translation layer (SAT): IDENTIFY
// DEVICE, the identity strings, the long firmware revision and DOWNLOAD
// MICROCODE. Every command goes through send_io.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The variants of ata_identify: bit 0 clear sends ATA PASS-THROUGH(16), set
// ATA PASS-THROUGH(12).
inline constexpr int ATA_IDENTIFY_PT16 = 2;
inline constexpr int ATA_IDENTIFY_PT12 = 1;

// Every IDENTIFY DEVICE below is sent once more after a UNIT ATTENTION
// (send_io_retry_ua), and counts as answered only when the command succeeded
// (a key of NO SENSE or RECOVERED ERROR, no ATA error in the registers) and
// data came (resid below the whole length): a command that failed never
// supplies data.

// IDENTIFY DEVICE into buf (512 bytes, zeroed first) by the given variant.
// Returns 0 on success, a negative value when buf is null, send_io failed or
// the command was not answered with IDENTIFY data.
int ata_identify(int fd, std::uint8_t* buf, int variant);

// Model number (trimmed, at most 40 characters) and capacity in logical
// sectors. Returns the text's length, or negative: len below 41 (message on
// stderr), DRIVE_SCSI (no command), send_io's failure, or an IDENTIFY not
// answered (pdata then holds empty text, capacity is not written).
int get_full_mn_sz(int fd, char* pdata, std::uint32_t len, drive_type type,
                   std::uint64_t* capacity);

// Full firmware revision (standard IDENTIFY, then the vendor form). Returns
// the number of bytes placed, or negative: len below 46 (message on stderr),
// DRIVE_SCSI (no command), send_io's failure, or a standard IDENTIFY not
// answered (pdata untouched). A vendor form the drive refuses gives the
// IDENTIFY revision, as for a drive that ignores the form.
int get_full_fw(int fd, char* pdata, std::uint32_t len, drive_type type);

// DOWNLOAD MICROCODE subcommands (ACS) the program sends.
inline constexpr std::uint8_t ATA_DL_OFFSETS_SAVE = 0x03;   // with offsets, save for use now
inline constexpr std::uint8_t ATA_DL_WHOLE_SAVE = 0x07;     // the whole image at once, save
inline constexpr std::uint8_t ATA_DL_OFFSETS_DEFER = 0x0E;  // with offsets, activate later
inline constexpr std::uint8_t ATA_DL_ACTIVATE = 0x0F;       // activate the deferred microcode

// The plan check of DOWNLOAD MICROCODE: whether send_ata_download would send
// an image of `len` bytes with subcommand `mode` and `segment_blocks`.
// Refused, after the message on stdout: a length of 0, an image that is not
// a whole number of 512-byte blocks, an image over 8 MiB for subcommand 7
// (which sends the whole image in one command with its block count), and
// plans whose block offsets do not fit their 16-bit field. Returns 0, or -1
// when refused. Sends nothing; the download uses it, and so can a check of
// an image before any drive is touched.
int check_ata_download_plan(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len);

// DOWNLOAD MICROCODE through ATA PASS-THROUGH(12) with the progress line.
// A transfer succeeded when send_io returned 0, the sense key is 0 or 1
// (RECOVERED ERROR, which CK_COND produces), ERROR is 0 and, when the
// registers came back, STATUS has neither ERR nor DF set. The registers are
// read from whichever layout the SAT layer used (read_ata_registers): the
// ATA Status Return descriptor, SAT's fixed format with VALID set (Linux
// 6.10 and later), or Linux 6.1's fixed layout; the failure report shows
// ERROR, DEVICE and STATUS of the first two. When the last transfer comes
// back with COUNT 01h (ACS: more segments expected) the drive did not get
// its whole image: the download fails after its message.
// Returns 0 when every transfer succeeded, -1 otherwise. A plan
// check_ata_download_plan refuses is refused with its message, nothing sent.
// `accepted`, when given, receives the number of transfers that succeeded.
int send_ata_download(int fd, std::uint8_t mode, std::uint16_t segment_blocks,
                      const std::uint8_t* pdata, std::uint32_t len,
                      std::uint32_t* accepted = nullptr);

// The transfers send_ata_download makes for a plan check_ata_download_plan
// accepts (len not 0). Sends and prints nothing.
download_plan ata_download_plan(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len);

// The subcommands that carry the whole image in one command (7).
bool is_whole_image_ata_download(std::uint8_t mode);

// DOWNLOAD MICROCODE subcommand 0Fh (ACS: activate downloaded microcode), a
// non-data command through ATA PASS-THROUGH(12) with CK_COND, as the
// download goes, or through ATA PASS-THROUGH(16) when the SAT layer does not
// know the 12-byte form (ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE);
// with the download timeout. Judged by the registers as a download transfer:
// success is ACTIVATION_DONE; the command aborted (ERROR ABRT: the drive
// holds no deferred microcode) ACTIVATION_NOTHING_DEFERRED; any other answer
// ACTIVATION_FAILED after the "ATA Ret" line, or after send_io's perror
// message when the transport failed it.
activation_answer ata_activate_deferred(int fd);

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

// The pure halves of get_full_mn_sz and get_full_fw, on answers already read:
// the same text rules and the same results, with no command sent.
int model_from_identify(const std::uint8_t* identify, char* pdata, std::uint32_t len,
                        std::uint64_t* capacity);
// first: the standard IDENTIFY answer; second: the buffer after the vendor
// form (the first answer overwritten as far as the transport wrote it).
int full_fw_from_answers(const std::uint8_t* first, const std::uint8_t* second, char* pdata,
                         std::uint32_t len);
