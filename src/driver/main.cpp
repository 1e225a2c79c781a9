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

// The last exit action: the final newline, then standard output closed.
// When anything written to it was lost (a full disk, a closed pipe, an I/O
// error), that is said on standard error and the run ends with
// code_after_lost_output().
void print_exit_newline() {
  errno = 0;
  std::putchar('\n');
  int reason = errno;  // the newline's own write fails like any before it
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed && reason == 0) reason = errno;
  const bool written = flushed && std::ferror(stdout) == 0;
  errno = 0;
  const bool closed = std::fclose(stdout) == 0;
  if (!closed && reason == 0) reason = errno;
  if (written && closed) return;
  if (reason != 0) {
    std::fprintf(stderr, "Error: standard output could not be written: %s\n",
                 std::strerror(reason));
  } else {
    std::fputs("Error: standard output could not be written\n", stderr);
  }
  // The exit status can only be changed here by ending at once; nothing of
  // the program is left to run.
  _exit(code_after_lost_output());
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
  run_exit_code = run(argc, argv);
  return run_exit_code;
}
