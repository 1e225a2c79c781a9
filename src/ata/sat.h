// Internal to src/ata: SAT and ACS values shared by the command builders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ata/ata.h"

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
// Commands and feature sets supported: bit 0 DOWNLOAD MICROCODE, bit 10
// 48-bit Address; valid when bits 15:14 are 01b.
inline constexpr unsigned ID_COMMAND_SET_WORD = 83;
inline constexpr unsigned ID_VENDOR_MARKER_WORD = 137;  // vendor specific; marker in 15:8

// The text field of `words` words from `first_word` on, by the ATA string
// rule (ata_string).
inline const std::uint8_t* identify_field(const std::uint8_t* identify, unsigned first_word) {
  return identify + 2 * static_cast<std::size_t>(first_word);
}

// Blanks of the identity texts: space, HT, VT, CR, LF; form feed is not one.
inline bool is_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n';
}

// IDENTIFY DEVICE (ACS 0xEC), PIO Data-In of one 512-byte block into buf:
// ATA PASS-THROUGH(16) counting the length in blocks with DEVICE 00h, or
// (12) counting it in bytes with DEVICE 40h; CK_COND as asked.
ata_command identify_command(std::uint8_t* buf, bool cdb16, bool ck_cond);

}  // namespace sat
