// The one process runner of the tests: starts a program without a shell,
// feeds its standard input and collects both outputs and the exit code.
//
//   const process_result r = run_process({.argv = {OPENSSL_PROGRAM, "version"}});
//   EXPECT_EQ(r.code, 0) << r.err;
#pragma once

#include <optional>
#include <string>
#include <vector>

struct process_options {
  std::vector<std::string> argv;                  // argv[0] is the path of the program
  std::optional<std::vector<std::string>> env{};  // "NAME=value" each; none: this process's own
  std::string cwd{};                              // empty: this process's working directory
  std::string stdin_text{};                       // fed on standard input, which then closes
  int timeout_seconds = 120;                      // the program is killed after this
};

struct process_result {
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
  int code = -1;    // exit code, or 128 + the signal number that ended it
};

// Runs the program to its end. Fails the current test (ADD_FAILURE) when it
// cannot be started or had to be killed for taking too long.
process_result run_process(const process_options& options);
