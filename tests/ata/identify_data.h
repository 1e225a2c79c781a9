// Builders for 512-byte IDENTIFY DEVICE data in tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace identify_data {

using block = std::array<std::uint8_t, 512>;

inline void put_word(block& b, unsigned n, std::uint16_t v) {
  b[2 * n] = static_cast<std::uint8_t>(v);
  b[2 * n + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Stores `text` (any bytes, zeros included) in the field at `offset` of
// `width` bytes the way a drive does: the first character of each pair in
// the word's high byte. The rest of the field is padded with spaces.
inline void put_ata_text(block& b, std::size_t offset, const std::string& text, std::size_t width) {
  std::string t = text;
  t.resize(width, ' ');
  for (std::size_t k = 0; k < width; k += 2) {
    b[offset + k] = static_cast<std::uint8_t>(t[k + 1]);
    b[offset + k + 1] = static_cast<std::uint8_t>(t[k]);
  }
}

// Stores raw bytes at `offset`, unchanged.
inline void put_raw(block& b, std::size_t offset, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    b[offset + i] = static_cast<std::uint8_t>(bytes[i]);
}

inline void put_model(block& b, const std::string& text) {
  put_ata_text(b, 54, text, 40);
}
inline void put_serial(block& b, const std::string& text) {
  put_ata_text(b, 20, text, 20);
}
inline void put_fw_rev(block& b, const std::string& text) {
  put_ata_text(b, 46, text, 8);
}

}  // namespace identify_data
