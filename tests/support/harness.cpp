// The harness: a built program under the drive simulator, through the
// process runner.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both give the empty string, so log lines of different
// events go through the same parsing code.
std::string sim_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The parser stores non-negative integers as unsigned, so a negative, fractional or missing value
// gives 0.
std::uint32_t sim_uint(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
}

std::uint64_t sim_uint64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// "/dev/sg0" gives "sg0"; a name without a slash comes back unchanged.
std::string base_name(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The environment of a run: ours, less the simulator's own variables, plus
// them; extra_env entries replace ours of the same name (an extra LD_PRELOAD
// is loaded before the simulator, an extra ASAN_OPTIONS joins ours).
std::vector<std::string> run_environment(const run_options& opts, const std::string& sim,
                                         const std::string& fixture_path,
                                         const std::string& log_path,
                                         const std::string& state_dir) {
  std::vector<std::string> env;
  // Inherited and extra options are inserted in front, so this setting stays last in the list. It
  // turns off AddressSanitizer's demand to be the first library loaded, which a preloaded
  // simulator would break.
  std::string asan = "verify_asan_link_order=0";
  std::string preload = sim;
  // The "=" stays part of the name, so "PATH=/bin" yields "PATH=" and cannot be confused with
  // "PATHEXT=".
  auto name_of = [](const std::string& v) { return v.substr(0, v.find('=') + 1); };
  auto overridden = [&](const std::string& v) {
    const std::string n = name_of(v);
    return std::any_of(opts.extra_env.begin(), opts.extra_env.end(),
                       [&](const std::string& x) { return name_of(x) == n; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // Inherited values are dropped because this run's own are appended at the end; a duplicate
    // name in the environment would leave it open which one the program sees.
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("UCSIM_", 0) == 0) continue;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      // 13 is the length of "ASAN_OPTIONS=". Options are joined by colons, so an inherited "a=1"
      // gives "a=1:verify_asan_link_order=0".
      asan.insert(0, v.substr(13) + ":");
      continue;
    }
    if (!overridden(v)) env.push_back(v);
  }
  for (const auto& e : opts.extra_env) {
    if (e.rfind("LD_PRELOAD=", 0) == 0) {
      // 11 is the length of "LD_PRELOAD=". The loader takes the list from left to right, so
      // inserting at the front puts the extra library before the simulator.
      preload.insert(0, e.substr(11) + " ");
    } else if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan.insert(0, e.substr(13) + ":");
    } else {
      env.push_back(e);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("UCSIM_FIXTURE=" + fixture_path);
  env.push_back("UCSIM_LOG=" + log_path);
  env.push_back("UCSIM_STATE_DIR=" + state_dir);
  return env;
}

// Numbers the run directories across the whole process, so several runs in one test keep separate
// fixtures and logs.
int g_run_counter = 0;

}  // namespace

std::string ucodepush_path() {
  return UCP_TEST_UCODEPUSH;
}
std::string ucodepush_cfs_path() {
  return UCP_TEST_UCODEPUSH_CFS;
}
std::string ucsim_path() {
  return UCP_TEST_UCSIM;
}

std::uint64_t gap_us(const sim_command& before, const sim_command& after) {
  if (before.time_us == 0 || after.start_us <= before.time_us) return 0;
  return after.start_us - before.time_us;
}

std::vector<sim_command> parse_sim_log(const std::string& text) {
  std::vector<sim_command> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    sim_command c;
    c.raw = nlohmann::json::parse(line, nullptr, false);
    if (c.raw.is_discarded()) {
      ADD_FAILURE() << "simulator log line is not JSON: " << line;
      continue;
    }
    c.event = sim_string(c.raw, "event");
    c.dev = sim_string(c.raw, "dev");
    c.cdb_hex = sim_string(c.raw, "cdb");
    c.cdb = from_hex(c.cdb_hex);
    c.dir = sim_string(c.raw, "dir");
    c.len = sim_uint(c.raw, "len");
    c.timeout = sim_uint(c.raw, "timeout");
    c.data_crc32 = sim_string(c.raw, "data_crc32");
    c.time_us = sim_uint64(c.raw, "time_us");
    c.start_us = sim_uint64(c.raw, "start_us");
    out.push_back(std::move(c));
  }
  return out;
}

// For "/dev/sg0" this reads "sg0.img" in the state directory. The file is read at call time, so a
// later run that shares the state directory can change the answer.
std::vector<std::uint8_t> ucp_run::received(const std::string& dev_path) const {
  return read_file_bytes(state_dir + "/" + base_name(dev_path) + ".img");
}

std::vector<sim_command> ucp_run::commands(const std::string& dev_path) const {
  std::vector<sim_command> found;
  for (const auto& c : log) {
    // Open, close and other events stay visible only in log; cdbs() builds on this filter too.
    if (c.event == "sg_io" && c.dev == dev_path) found.push_back(c);
  }
  return found;
}

std::vector<std::string> ucp_run::cdbs(const std::string& dev_path) const {
  std::vector<std::string> found;
  for (const auto& c : commands(dev_path)) found.push_back(c.cdb_hex);
  return found;
}

namespace {

// cdbs_are and commands_are; `where` starts the message ("/dev/sg0: ").
::testing::AssertionResult compare_cdbs(const std::string& where,
                                        const std::vector<std::string>& sent,
                                        const std::vector<std::string>& expected) {
  const std::size_t common = std::min(sent.size(), expected.size());
  std::size_t i = 0;
  while (i < common && sent[i] == expected[i]) ++i;
  if (i == common && sent.size() == expected.size()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << where;
  if (i < common) {
    failure << "command " << i << " differs: expected \"" << expected[i] << "\", sent \"" << sent[i]
            << "\"";
  } else if (sent.size() < expected.size()) {
    failure << expected.size() - sent.size() << " command(s) missing after the " << sent.size()
            << " sent, from command " << i << ": \"" << expected[i] << "\"";
  } else {
    failure << sent.size() - expected.size() << " command(s) left over after the "
            << expected.size() << " expected, from command " << i << ": \"" << sent[i] << "\"";
  }
  failure << "\nsent:";
  for (std::size_t k = 0; k < sent.size(); ++k) failure << "\n  " << k << ": " << sent[k];
  return failure;
}

}  // namespace

::testing::AssertionResult cdbs_are(const std::vector<std::string>& sent,
                                    const std::vector<std::string>& expected) {
  return compare_cdbs("", sent, expected);
}

::testing::AssertionResult commands_are(const ucp_run& r, const std::string& dev,
                                        const std::vector<std::string>& cdbs) {
  return compare_cdbs(dev + ": ", r.cdbs(dev), cdbs);
}

ucp_run run_ucodepush(const nlohmann::json& fixture, const std::vector<std::string>& args,
                      const run_options& opts) {
  ucp_run r;
  const std::string program = opts.program.empty() ? ucodepush_path() : opts.program;
  const std::string sim = ucsim_path();
  if (program.empty() || !fs::exists(program)) {
    ADD_FAILURE() << "program not built: \"" << program << "\"";
    return r;
  }
  if (sim.empty() || !fs::exists(sim)) {
    ADD_FAILURE() << "simulator not built: \"" << sim << "\"";
    return r;
  }
  const fs::path run_dir = fs::path(temp_dir()) / ("run-" + std::to_string(++g_run_counter));
  fs::create_directories(run_dir);
  const std::string fixture_path = (run_dir / "fixture.json").string();
  const std::string log_path = (run_dir / "commands.log").string();
  write_file(fixture_path, fixture.dump(2) + "\n");
  r.state_dir = opts.state_dir.empty() ? (run_dir / "state").string() : opts.state_dir;
  fs::create_directories(r.state_dir);

  r.argv0 = program;
  r.argv.push_back(program);
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  const process_result p =
      run_process({.argv = r.argv,
                   .env = run_environment(opts, sim, fixture_path, log_path, r.state_dir),
                   .cwd = opts.cwd.empty() ? temp_dir() : opts.cwd,
                   .stdin_text = opts.stdin_text,
                   .timeout_seconds = opts.timeout_seconds,
                   .stdout_path = opts.stdout_path,
                   .stderr_path = opts.stderr_path,
                   .stderr_to_stdout = opts.stderr_to_stdout,
                   .stdout_reader_gone = opts.stdout_reader_gone,
                   .address_space_mib = opts.address_space_mib,
                   .file_size_limit = opts.file_size_limit,
                   .signal_when = {opts.signal_on_log, log_path, opts.signal_log_text, opts.on_log,
                                   opts.signal_process_group}});
  r.out = p.out;
  r.err = p.err;
  r.code = p.code;
  r.signal = p.signal;
  r.log = parse_sim_log(read_file(log_path));
  return r;
}

ucp_run run_in_bash(const nlohmann::json& fixture, const std::string& script,
                    const std::vector<std::string>& args, run_options opts) {
  std::vector<std::string> argv = {"-c", script, ucodepush_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.program = "/bin/bash";
  return run_ucodepush(fixture, argv, opts);
}

nlohmann::json sim_scsi_drive(const std::string& path) {
  return {{"path", path}, {"kind", "scsi"}, {"accept", nlohmann::json::array()}};
}

nlohmann::json sim_ata_drive(const std::string& path) {
  return {{"path", path}, {"kind", "ata"}};
}

nlohmann::json sim_fixture(const std::vector<nlohmann::json>& drives) {
  // The double braces make an object with one member; a single pair would make an array of the
  // string and the list.
  return {{"drives", drives}};
}
