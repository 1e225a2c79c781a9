/*
 * Converts bytes to spaced hex pairs and back; from_hex holds each first digit until its partner
 * arrives, skipping other characters, and drops an unpaired last digit.
 */
#include "support/hex.h"

#include <cstdio>

std::string hex_bytes(std::span<const std::uint8_t> data) {
  std::string s;
  char pair[4];
  for (const std::uint8_t b : data) {
    std::snprintf(pair, sizeof pair, s.empty() ? "%02x" : " %02x", b);
    s += pair;
  }
  return s;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      // For "1f", hi is 1 and d is 15, giving 31.
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}
