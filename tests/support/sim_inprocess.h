// The drive simulator linked into the test binary itself (libucsim.so then
// interposes open, ioctl, close and scandir in this process): fixtures from
// JSON, the command log as parsed lines, what a drive received. Tests that
// include this link ucsim.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ucsim.h"

namespace sim_inprocess {

using nlohmann::json;

// Loads a fixture, which also clears the log; a fixture the simulator
// refuses fails the calling test's ASSERT_TRUE.
inline ::testing::AssertionResult load(const std::string& fixture_json) {
  if (ucsim_load_fixture_text(fixture_json.c_str()) != 0) {
    return ::testing::AssertionFailure() << "fixture refused: " << ucsim_last_error();
  }
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult load(const char* fixture_json) {
  return load(std::string(fixture_json));
}
inline ::testing::AssertionResult load(const json& fixture) {
  return load(fixture.dump());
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
  out.reserve(lines.size());
  for (const json& j : lines) out.push_back(j.value("cdb", ""));
  return out;
}

// What the drive at `path` received in its last download.
inline std::vector<std::uint8_t> received(const char* path) {
  std::size_t n = 0;
  const unsigned char* p = ucsim_received(path, &n);
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace sim_inprocess
