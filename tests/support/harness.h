// The harness: runs a built program of this project against the drive
// simulator (libucsim.so under LD_PRELOAD), through the process runner, and
// hands back what it printed, its exit code and the commands the simulated
// drives received.
//
//   nlohmann::json fx = sim_fixture({sim_scsi_drive("/dev/sg0")});
//   ucp_run r = run_ucodepush(fx, {"-i"});
//   EXPECT_EQ(r.code, 65);
//   EXPECT_TRUE(commands_are(r, "/dev/sg0", {"12 00 00 00 60 00", ...}));
//
// The fixture schema is documented in sim/FIXTURE.md.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/hex.h"
#include "support/image.h"

// One line of the simulator's command log. `event` is "sg_io" for an SG_IO
// call, or "open", "close", "version", "ioctl", "scandir"; fields that an
// event does not have stay empty or 0. `raw` holds the whole line.
struct sim_command {
  std::string event;
  std::string dev;
  std::vector<std::uint8_t> cdb;
  std::string cdb_hex;    // "12 00 00 00 60 00"
  std::string dir;        // "none", "to_dev", "from_dev", "to_from_dev"
  std::uint32_t len = 0;  // dxfer_len
  std::uint32_t timeout = 0;
  std::string data_crc32;  // 8 hex digits, data-out commands only
  // CLOCK_MONOTONIC microseconds: when the line was written (for "sg_io",
  // the command's completion) and, for "sg_io", when the call reached the
  // simulator. 0 when the line has none.
  std::uint64_t time_us = 0;
  std::uint64_t start_us = 0;
  nlohmann::json raw;
};

struct ucp_run {
  std::string out, err;           // standard output and standard error, whole
  int code = -1;                  // exit code, or 128 + signal number
  int signal = 0;                 // the signal that ended the program, or 0 when it exited
  std::vector<sim_command> log;   // every log line, in order
  std::string state_dir;          // the simulator's UCSIM_STATE_DIR of this run
  std::string argv0;              // argv[0] the program was started with
  std::vector<std::string> argv;  // the whole argument vector, argv0 first

  // Bytes the drive received in its last download (<state_dir>/<name>.img);
  // empty when it received none.
  std::vector<std::uint8_t> received(const std::string& dev_path) const;
  // The SG_IO commands sent to one device, in order.
  std::vector<sim_command> commands(const std::string& dev_path) const;
  // Their cdb_hex.
  std::vector<std::string> cdbs(const std::string& dev_path) const;
};

struct run_options {
  std::string cwd;                     // working directory; empty = the test's temp_dir()
  std::vector<std::string> extra_env;  // "NAME=value": added, or replacing ours; LD_PRELOAD
                                       // is loaded before the simulator
  std::string state_dir;               // reuse across runs; empty = a fresh directory
  std::string program;                 // default: the built ucodepush
  std::string stdin_text;              // fed on standard input (default: empty)
  int timeout_seconds = 120;           // the program is killed after this (code 128 + 9)
  // Where the outputs go, and limits (see process_options).
  std::string stdout_path;
  std::string stderr_path;
  bool stderr_to_stdout = false;
  bool stdout_reader_gone = false;
  unsigned address_space_mib = 0;
  unsigned long long file_size_limit = 0;
  // A signal sent to the program once its command log holds a text (for
  // instance the CDB of a transfer): 0 for none.
  int signal_on_log = 0;
  std::string signal_log_text;
  bool signal_process_group = false;  // to the program's own process group (see signal_trigger)
  // Done once the command log holds signal_log_text (before the signal, if
  // any): a change the test makes while the program runs.
  std::function<void()> on_log{};
};

// Runs the program with the fixture and arguments. Fails the current test
// (GoogleTest ADD_FAILURE) when the program or the simulator is not built.
ucp_run run_ucodepush(const nlohmann::json& fixture, const std::vector<std::string>& args,
                      const run_options& opts = {});

// Runs a bash script under the simulator, as a caller's script would run
// the program: "$0" in the script is the built ucodepush, "$1" ... the
// arguments. For redirections and loops the harness does not make.
ucp_run run_in_bash(const nlohmann::json& fixture, const std::string& script,
                    const std::vector<std::string>& args, run_options opts = {});

// Paths of the built artifacts (empty when the target does not exist).
std::string ucodepush_path();
std::string ucodepush_cfs_path();
std::string ucsim_path();

// The time the program took between two SG_IO commands, in microseconds:
// from the completion of `before` to the call of `after` (0 when `after`
// came first, or a line has no times), read from the simulator's log.
std::uint64_t gap_us(const sim_command& before, const sim_command& after);

// Parses log text (one JSON object per line) into commands.
std::vector<sim_command> parse_sim_log(const std::string& text);

// Whether the CDBs `sent` are `expected`, command for command. A failure
// names the first command that differs (its index, what was expected and
// what was sent), or the commands missing or left over at the end.
::testing::AssertionResult cdbs_are(const std::vector<std::string>& sent,
                                    const std::vector<std::string>& expected);
// The same for every SG_IO command the run sent to `dev`.
::testing::AssertionResult commands_are(const ucp_run& r, const std::string& dev,
                                        const std::vector<std::string>& cdbs);

// Fixture builders: a plain drive of each kind, with every field at the
// simulator's default, to be adjusted by the test (drive["inquiry"] = ...).
// The SCSI drive takes no image ("accept": []) until the test gives it one.
// The drives the tests share are built on them in support/drives.h.
nlohmann::json sim_scsi_drive(const std::string& path);
nlohmann::json sim_ata_drive(const std::string& path);
nlohmann::json sim_fixture(const std::vector<nlohmann::json>& drives);
