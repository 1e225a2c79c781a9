// What the tests of the fleet options share: the drives, the report of a
// run read back, and the copy of each complete report that the schema check
// (report_check.py, the ctest driver.report_schema) validates afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/drives.h"
#include "support/harness.h"

namespace fleet {

using nlohmann::json;

inline const std::vector<std::uint8_t> kScsiImage = test_image(70000, 21);
inline const std::vector<std::uint8_t> kAtaImage = test_image(65536, 22);

// The drives take exactly these images.
inline const scsi_model kSas = {.product = "KV4000NM0025", .image = image_of(kScsiImage, "N005")};
inline const sata_model kSata = {.image = image_of(kAtaImage, "CC44")};

// The lines of a report's text, each parsed; a line that is not JSON fails
// the test.
inline std::vector<json> read_report_text(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    lines.push_back(std::move(j));
  }
  return lines;
}

// The lines of the report in the file at `path`, each parsed.
inline std::vector<json> read_report(const std::string& path) {
  return read_report_text(read_file(path));
}

// Keeps a complete report, with the status the process ended with, for the
// schema check: <UCP_REPORT_DIR>/<name>.jsonl and <name>.status.
inline void keep_report(const std::string& path, const std::string& name, int status) {
  const std::string dir = UCP_REPORT_DIR;
  write_file(dir + "/" + name + ".jsonl", read_file(path));
  write_file(dir + "/" + name + ".status", std::to_string(status) + "\n");
}

// The drive records' outcomes, in order.
inline std::vector<std::string> outcomes(const std::vector<json>& report) {
  std::vector<std::string> out;
  for (const json& r : report) {
    if (r.value("record", "") == "drive") out.push_back(r.value("outcome", ""));
  }
  return out;
}

// True for the activation of deferred microcode: WRITE BUFFER mode 0Fh, or
// DOWNLOAD MICROCODE subcommand 0Fh through either ATA PASS-THROUGH.
inline bool is_activation(const sim_command& c) {
  const std::vector<std::uint8_t>& b = c.cdb;
  return (b.size() == 10 && b[0] == 0x3B && b[1] == 0x0F) ||
         (b.size() == 12 && b[0] == 0xA1 && b[9] == 0x92 && b[3] == 0x0F) ||
         (b.size() == 16 && b[0] == 0x85 && b[14] == 0x92 && b[4] == 0x0F);
}

// True when every SG_IO command the device received identifies it (INQUIRY
// or IDENTIFY DEVICE through either ATA PASS-THROUGH) or reads what it can
// take.
inline bool only_identification(const ucp_run& r, const std::string& dev) {
  for (const sim_command& c : r.commands(dev)) {
    if (c.cdb.empty()) return false;
    const bool inquiry = c.cdb[0] == 0x12;
    const bool identify = (c.cdb[0] == 0x85 && c.cdb.size() == 16 && c.cdb[14] == 0xEC) ||
                          (c.cdb[0] == 0xA1 && c.cdb.size() == 12 && c.cdb[9] == 0xEC);
    // What the drive can take is read before the plan: REPORT SUPPORTED
    // OPERATION CODES, READ BUFFER's descriptor, READ LOG EXT (INQUIRY of
    // page 86h is an INQUIRY).
    const bool probe = (c.cdb[0] == 0xA3 && c.cdb.size() == 12 && c.cdb[1] == 0x0C) ||
                       (c.cdb[0] == 0x3C && c.cdb.size() == 10 && c.cdb[1] == 0x03) ||
                       (c.cdb[0] == 0x85 && c.cdb.size() == 16 && c.cdb[14] == 0x2F);
    if (!inquiry && !identify && !probe) {
      ADD_FAILURE() << dev << " was sent " << c.cdb_hex;
      return false;
    }
  }
  return true;
}

}  // namespace fleet
