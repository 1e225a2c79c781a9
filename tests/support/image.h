// The one image generator of the tests: pseudo-random bytes, so that a
// misplaced, repeated or dropped byte shows; and the checksum the drive
// simulator's accept lists and log use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The same size and seed always give the same bytes; other seeds give other
// bytes.
std::vector<std::uint8_t> test_image(std::size_t size, std::uint32_t seed = 1);

// zlib's crc32 of the bytes, as 8 lower-case hex digits.
std::string crc32_hex(const std::vector<std::uint8_t>& data);
