// Byte packing for CDBs and device data: never cast buffers onto structs.
#pragma once

#include <cstddef>
#include <cstdint>

inline void put_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get_le16(p)) |
         (static_cast<std::uint32_t>(get_le16(p + 2)) << 16);
}

inline std::uint64_t get_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get_le32(p)) |
         (static_cast<std::uint64_t>(get_le32(p + 4)) << 32);
}

// Word n of 512-byte IDENTIFY DEVICE data (ACS: little-endian words).
inline std::uint16_t ata_word(const std::uint8_t* identify, unsigned n) {
  return get_le16(identify + 2 * static_cast<std::size_t>(n));
}
