// In-process use of the drive simulator: fixtures from JSON text, the
// command log as parsed lines, and small CDB/hex helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ucsim.h"

namespace sim_support {

using nlohmann::json;

// Loads a fixture (and clears the log); a fixture the simulator refuses
// fails the calling test at once.
inline ::testing::AssertionResult load(const std::string& fixture_json) {
  if (ucsim_load_fixture_text(fixture_json.c_str()) != 0) {
    return ::testing::AssertionFailure() << "fixture refused: " << ucsim_last_error();
  }
  ucsim_take_log();
  return ::testing::AssertionSuccess();
}

// The log lines since the last take, optionally only those of one event.
inline std::vector<json> take_log(const char* event = nullptr) {
  std::vector<json> out;
  std::istringstream in(ucsim_take_log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    if (event == nullptr || j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<json> take_sg_io() {
  return take_log("sg_io");
}

// The CDBs of logged sg_io lines, in the log's hex form.
inline std::vector<std::string> cdbs_of(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& j : lines) out.push_back(j.value("cdb", ""));
  return out;
}

// Lower-case hex with single spaces, as the log writes CDBs.
inline std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s.push_back(' ');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 0x0F]);
  }
  return s;
}

// A patterned image, so that misplaced or repeated bytes show.
inline std::vector<std::uint8_t> image(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 0x12345678;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// What the drive at `path` received in its last download.
inline std::vector<std::uint8_t> received(const char* path) {
  std::size_t n = 0;
  const unsigned char* p = ucsim_received(path, &n);
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace sim_support
