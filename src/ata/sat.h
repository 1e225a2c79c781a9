// Internal to src/ata: SAT and ACS values shared by the command builders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sg/sg.h"

namespace sat {

inline constexpr std::uint8_t OP_ATA_PASS_THROUGH_16 = 0x85;
inline constexpr std::uint8_t OP_ATA_PASS_THROUGH_12 = 0xA1;

// ACS command codes.
inline constexpr std::uint8_t ATA_IDENTIFY_DEVICE = 0xEC;
inline constexpr std::uint8_t ATA_DOWNLOAD_MICROCODE = 0x92;

// DEVICE register with bit 6 set (LBA addressing in ACS).
inline constexpr std::uint8_t ATA_DEVICE_LBA = 0x40;

inline constexpr std::uint32_t ATA_BLOCK_BYTES = 512;

// ACS IDENTIFY DEVICE words the program reads.
inline constexpr unsigned ID_SERIAL_WORD = 10;  // serial number, words 10-19
inline constexpr unsigned ID_FW_REV_WORD = 23;  // firmware revision, words 23-26
inline constexpr unsigned ID_MODEL_WORD = 27;   // model number, words 27-46
inline constexpr std::size_t ID_MODEL_WORDS = 20;
inline constexpr unsigned ID_TRUSTED_WORD = 48;  // Trusted Computing, bit 0
inline constexpr unsigned ID_COMMAND_SET_WORD =
    83;  // DOWNLOAD MICROCODE, bit 0; valid when 15:14 = 01b
inline constexpr unsigned ID_COMMANDS_SUPPORTED_WORD = 83;  // bit 10: 48-bit Address
inline constexpr unsigned ID_VENDOR_MARKER_WORD = 137;      // vendor specific; marker in 15:8

// The text field of `words` words from `first_word` on, by the ATA string
// rule (ata_string).
inline const std::uint8_t* identify_field(const std::uint8_t* identify, unsigned first_word) {
  return identify + 2 * static_cast<std::size_t>(first_word);
}

// Blanks of the identity texts: space, HT, VT, CR, LF; form feed is not one.
inline bool is_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n';
}

// IDENTIFY DEVICE through ATA PASS-THROUGH(12) with CK_COND, the form the
// model-number and firmware-revision readers start from (SAT):
//   0   0xA1 ATA PASS-THROUGH(12)
//   1   0x08 MULTIPLE_COUNT 0, PROTOCOL 4 (PIO Data-In)
//   2   0x2A OFF_LINE 0, CK_COND 1, T_DIR 1 (from the device), BYT_BLOK 0
//            (length in bytes), T_LENGTH 2 (length in SECTOR COUNT)
//   3   FEATURES 0x00
//   4   SECTOR COUNT 0x01
//   5-7 LBA LOW, MID, HIGH 0x00
//   8   DEVICE 0x40
//   9   COMMAND 0xEC IDENTIFY DEVICE
//   10  reserved, 11 CONTROL
inline void build_identify12_ck(std::uint8_t cdb[12]) {
  const std::uint8_t bytes[12] = {
      OP_ATA_PASS_THROUGH_12, 0x08, 0x2A, 0x00, 0x01, 0x00, 0x00, 0x00, ATA_DEVICE_LBA,
      ATA_IDENTIFY_DEVICE,    0x00, 0x00};
  for (int i = 0; i < 12; ++i) cdb[i] = bytes[i];
}

// How answers to ATA PASS-THROUGH are judged (answer.cpp).

// A DOWNLOAD MICROCODE transfer succeeded when the key is NO SENSE or
// RECOVERED ERROR (which SAT uses for CK_COND's "ATA PASS THROUGH
// INFORMATION AVAILABLE"), ERROR is 0 and STATUS, where SAT places it, has
// neither ERR nor DF set. Linux 6.1 and earlier answer a refusal with the
// registers in bytes of fixed sense that SAT gives other fields; such an
// answer is judged by its key alone.
bool transfer_succeeded(const ata_registers& a);

// A data-in command that completed without data (resid the whole length, as
// a layer answers GOOD to a command it did not carry out) brought nothing.
bool data_arrived(const io_request& req);

// IDENTIFY DEVICE, any form, after send_io returned rc: answered with its
// data. A command that failed never supplies data. When the answer holds the
// drive's STATUS register, the command succeeded unless BSY, DF or ERR is
// set there (whatever the key); otherwise the key must be NO SENSE or
// RECOVERED ERROR. An answer without data (data_arrived) is no answer.
bool identify_answered(int rc, const io_request& req);

}  // namespace sat
