// The one hex printer and reader of the tests, in the form the simulator's
// command log uses: lower-case byte pairs separated by single blanks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "12 00 60".
std::string hex_bytes(std::span<const std::uint8_t> data);

// "12 00 60", "120060" or "12:00:60": every pair of hex digits, whatever
// stands between them.
std::vector<std::uint8_t> from_hex(std::string_view text);
