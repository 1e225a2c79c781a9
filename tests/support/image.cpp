/*
 * Generates repeatable test bytes from a seed and formats zlib's checksum of a byte vector.
 */
#include "support/image.h"

#include <zlib.h>

#include <cstdio>

std::vector<std::uint8_t> test_image(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  // The added 1 gives seed 0 a state of 1; from a state of 0 xorshift yields only zeros.
  std::uint32_t x = seed * 2654435761u + 1u;  // xorshift32
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

std::string crc32_hex(const std::vector<std::uint8_t>& data) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, data.data(), static_cast<uInt>(data.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", c);
  return buf;
}
