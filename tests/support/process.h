// The one process runner of the tests: starts a program without a shell,
// feeds its standard input and collects both outputs and the exit code.
//
//   const process_result r = run_process({.argv = {OPENSSL_PROGRAM, "version"}});
//   EXPECT_EQ(r.code, 0) << r.err;
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A signal sent to the running program once a file holds a text, or an
// action of the test done then (first the action, then the signal).
struct signal_trigger {
  int signo = 0;  // 0: none
  std::string file{};
  std::string text{};
  std::function<void()> action{};  // none: only the signal
  // The program runs as the leader of its own process group, and the
  // signal goes to the whole group, as a terminal's Ctrl-C reaches a shell
  // and the program it waits for.
  bool to_group = false;
};

struct process_options {
  std::vector<std::string> argv;                  // argv[0] is the path of the program
  std::optional<std::vector<std::string>> env{};  // "NAME=value" each; none: this process's own
  std::string cwd{};                              // empty: this process's working directory
  std::string stdin_text{};                       // fed on standard input, which then closes
  int timeout_seconds = 120;                      // the program is killed after this
  // Standard output and standard error: a pipe each, read whole, unless
  // redirected. A path is opened write-only (created, truncated), as the
  // shell's >FILE and 2>FILE do ("/dev/full": a full disk); what a regular
  // file holds afterwards is the output.
  std::string stdout_path{};
  std::string stderr_path{};
  bool stderr_to_stdout = false;    // 2>&1: standard error where standard output goes
  bool stdout_reader_gone = false;  // standard output a pipe whose reader has closed it
  unsigned address_space_mib = 0;   // RLIMIT_AS of the program; 0: none
  // RLIMIT_FSIZE of the program, bytes (0: none), with SIGXFSZ ignored: a
  // write beyond it fails with EFBIG, as on a full file system.
  unsigned long long file_size_limit = 0;
  signal_trigger signal_when{};
};

struct process_result {
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
  int code = -1;    // exit code, or 128 + the signal number that ended it
  int signal = 0;   // the signal that ended it, or 0 when it exited
};

// Runs the program to its end. Fails the current test (ADD_FAILURE) when it
// cannot be started or had to be killed for taking too long.
process_result run_process(const process_options& options);
