// The ATA string rule, the IDENTIFY text fields and the in-place trims.
#include <cstring>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/bytes.h"

// Without the undefined behaviour of passing isspace() a negative char.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

// The leading-trim set " \t\n\v\f" (CR is not in it).
bool is_leading_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

void trim_right(char* s) {
  if (s == nullptr) return;
  for (std::size_t n = std::strlen(s); n > 0 && is_c_space(s[n - 1]); --n) s[n - 1] = '\0';
}

void trim_left(char* s) {
  if (s == nullptr) return;
  std::size_t n = 0;
  while (s[n] != '\0' && is_leading_space(s[n])) ++n;
  if (n == 0) return;
  std::memmove(s, s + n, std::strlen(s + n) + 1);
}

void trim_both(char* s) {
  trim_left(s);
  trim_right(s);
}

void ata_string(char* out, const std::uint8_t* field, std::size_t words) {
  // ACS: the first character of each pair sits in bits 15:8 of its word.
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint16_t w = ata_word(field, static_cast<unsigned>(k));
    out[2 * k] = static_cast<char>(w >> 8);
    out[2 * k + 1] = static_cast<char>(w & 0xFF);
  }
}

void identify_serial(const std::uint8_t* identify, char* out) {
  ata_string(out, sat::identify_field(identify, sat::ID_SERIAL_WORD), IDENTIFY_SERIAL_LEN / 2);
}

void identify_fw_revision(const std::uint8_t* identify, char* out) {
  ata_string(out, sat::identify_field(identify, sat::ID_FW_REV_WORD), IDENTIFY_FW_REV_LEN / 2);
}

bool identify_trusted_computing(const std::uint8_t* identify) {
  return (ata_word(identify, sat::ID_TRUSTED_WORD) & 0x0001) != 0;
}

bool identify_download_microcode(const std::uint8_t* identify) {
  const std::uint16_t w = ata_word(identify, sat::ID_COMMAND_SET_WORD);
  return (w & 0xC000) == 0x4000 && (w & 0x0001) != 0;
}
