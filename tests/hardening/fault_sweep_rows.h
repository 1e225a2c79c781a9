// The fault sweep's table: every failure the program handles, from opening
// a drive to verifying its new firmware, one row each, with the simulator
// fixture that injects it, the command line and what the program must
// print. Two programs read it: the sweep itself (fault_sweep_test.cpp), and
// fault_sweep_export, which writes it as JSON for the real-kernel tier's
// fault table (tests/kernel/fault-table), where each row whose failure is a
// SCSI answer runs again against Linux.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

struct sweep_row {
  std::string name;
  nlohmann::json fixture;         // the simulator fixture
  std::vector<std::string> args;  // "@fw": the firmware image; "@cfs": the rules file
  std::size_t image = 0;          // size of the image written for "@fw"
  std::string rules{};            // rule text packed into "@cfs" ("@fw" replaced)
  int code = 0;
  std::vector<std::string> out{};         // on standard output, in this order, not on stderr
  std::vector<std::string> err{};         // on standard error, in this order, not on stdout
  std::vector<std::string> untouched{};   // devices that must never be opened
  std::string input{};                    // standard input of the program
  std::vector<std::string> never{};       // texts on neither stream
  std::vector<std::string> never_sent{};  // CDBs beginning so (hex) sent to no device
  std::pair<std::string, std::vector<std::string>> never_sent_to{};  // ... to this device
};

std::vector<sweep_row> sweep_rows();

// A row as JSON: name, fixture, args, image, rules, input, code, out, err,
// never, untouched, never_sent, never_sent_to.
nlohmann::json sweep_row_json(const sweep_row& r);
