// The top of the program: the start-up order, and the one place that ends a
// run. Every path returns its exit code from here; the exit actions then
// close an open drive handle and write the final newline.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "sg/sg.h"

namespace {

// The code the run ends with, for the last exit action.
int run_exit_code = EXIT_OK;

// Output that could not be written is a failure, unless the run already
// ends with one that says more: a failed download (2), a drive that could
// not be used (3), a stop by a signal.
int code_after_lost_output() {
  if (run_exit_code == EXIT_DOWNLOAD_FAILED || run_exit_code == EXIT_INVALID_DEVICE) {
    return run_exit_code;
  }
  if (run_stop_signal() != 0) return run_exit_code;
  return EXIT_USAGE;
}

// Standard output has had its final newline and is closed.
bool output_settled = false;

// The final newline, then standard output closed, once. Returns false when
// anything written to it was lost (a full disk, a closed pipe, an I/O
// error), after saying so on standard error.
bool settle_standard_output() {
  if (output_settled) return true;
  output_settled = true;
  errno = 0;
  std::putchar('\n');
  int reason = errno;  // the newline's own write fails like any before it
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed && reason == 0) reason = errno;
  const bool written = flushed && std::ferror(stdout) == 0;
  errno = 0;
  const bool closed = std::fclose(stdout) == 0;
  if (!closed && reason == 0) reason = errno;
  if (written && closed) return true;
  if (reason != 0) {
    std::fprintf(stderr, "Error: standard output could not be written: %s\n",
                 std::strerror(reason));
  } else {
    std::fputs("Error: standard output could not be written\n", stderr);
  }
  return false;
}

// The last exit action: standard output settled, unless the run's end has
// done it. When output was lost the run ends with code_after_lost_output().
void print_exit_newline() {
  if (settle_standard_output()) return;
  // The exit status can only be changed here by ending at once; nothing of
  // the program is left to run.
  _exit(code_after_lost_output());
}

// The end of a run with a report: standard output settled first, so that
// the run record carries the status the process really ends with, lost
// output included; then the run record, whose own failure counts as lost
// output.
int finish_run(int code) {
  run_exit_code = code;
  if (!report_open()) return code;
  if (!settle_standard_output() || report_failed()) run_exit_code = code_after_lost_output();
  return finish_report(run_exit_code, code_after_lost_output());
}

int run(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return EXIT_USAGE;
  }

  run_settings s;
  if (const int code = read_options(argc, argv, s); code >= 0) return code;

  print_banner();
  if (optind < argc) {
    usage();
    return EXIT_USAGE;
  }
  if (s.show_license) {
    print_license();
    return EXIT_OK;
  }
  if (const int code = check_combination(s); code >= 0) return code;
  if (s.report_file && !open_report(s)) return EXIT_USAGE;
  set_command_trace(s.trace);
  if (s.syslog) open_audit_log(s);
  if (s.devices.empty() && scan_sg_devices(s) < 0) return EXIT_USAGE;
  report_repeated_options(s);

  std::atexit(close_sg_fd);
  return run_drives(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(print_exit_newline);
  // Each line leaves as it is written, so that standard output and standard
  // error merged into one log (2>&1) keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A reader that went away makes writes fail (the run then ends with 1); it
  // never cuts a download short.
  std::signal(SIGPIPE, SIG_IGN);
  run_exit_code = finish_run(run(argc, argv));
  return run_exit_code;
}
