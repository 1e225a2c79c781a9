// The top of the program: the start-up order, and the one place that ends a
// run. Every path returns its exit code from here, through finish_run; the
// exit action is only a backstop that writes the final newline.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "sg/sg.h"

namespace {

// Standard output was closed when the run began (/dev/null stands in for
// it): the run's text is lost. A fact of the process, read once it ends.
bool text_lost_at_start = false;

// Output that could not be written is a failure, unless the run already
// ends with one that says more: a failed download (2), a drive that could
// not be used (3), a stop by a signal.
int code_after_lost_output(int code, bool stopped) {
  if (code == EXIT_DOWNLOAD_FAILED || code == EXIT_INVALID_DEVICE || stopped) return code;
  return EXIT_USAGE;
}

// The final newline, then standard output closed, once: later calls do
// nothing and return true. Returns false when anything written to it was
// lost (a full disk, a closed pipe, an I/O error), after saying so on
// standard error.
bool settle_standard_output() {
  static bool settled = false;
  if (settled) return true;
  settled = true;
  errno = 0;
  std::putchar('\n');
  int reason = text_lost_at_start ? EBADF : errno;  // the newline's own write fails like any
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed && reason == 0) reason = errno;
  const bool written = flushed && std::ferror(stdout) == 0 && !text_lost_at_start;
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

// The exit action: standard output settled, should the program end by a
// path that did not return through main. Lost output then ends it with 1.
void settle_at_exit() {
  if (!settle_standard_output()) _exit(EXIT_USAGE);
}

// The end of every run: standard output settled first, so that the run
// record carries the status the process really ends with, lost output
// included; then the run record, whose own failure counts as lost output.
int finish_run(run_end end, report_writer& report) {
  const bool stopped = end.stop_signal != 0;
  int code = end.code;
  if (!settle_standard_output() || report.failed) code = code_after_lost_output(code, stopped);
  return finish_report(report, code, code_after_lost_output(code, stopped));
}

run_end run(int argc, char** argv, report_writer& report) {
  if (argc < 2) {
    usage();
    return {EXIT_USAGE, 0};
  }

  run_settings s;
  if (const int code = read_options(argc, argv, s); code >= 0) return {code, 0};

  // What the run reads is known before anything more is written, so that
  // nothing it writes lands on it: the rules file is read whole first
  // (silently: its failure is said once the command line is checked), and
  // every output is checked against the files it names.
  const bool goes_on = optind >= argc && !s.show_license;
  run_rules rules;
  if (goes_on && s.cfs_file) rules = read_rules(s.cfs_file->c_str());
  run_files files = run_files_of(s, rules.images);
  if (goes_on && !streams_clear_of_inputs(files)) return {EXIT_USAGE, 0};
  if (goes_on && s.report_file && route_report(s, files, report, text_lost_at_start)) {
    text_lost_at_start = false;  // the text goes to standard error now
  }

  print_banner();
  if (optind < argc) {
    usage();
    return {EXIT_USAGE, 0};
  }
  if (s.show_license) {
    print_license();
    return {EXIT_OK, 0};
  }
  if (const int code = check_combination(s); code >= 0) return {code, 0};
  if (s.report_file && !open_report(s, files, report)) return {EXIT_USAGE, 0};
  set_command_trace(s.trace);
  if (s.syslog) open_audit_log(s);
  // A rules file that cannot be used ends the run before any drive is
  // opened, whether or not a drive would need it.
  if (s.cfs_file && !rules.text) {
    say_rules_unusable(s.cfs_file->c_str(), rules.error, rules.reason);
    return {EXIT_USAGE, 0};
  }
  if (s.devices.empty() && scan_sg_devices(s) < 0) return {EXIT_USAGE, 0};
  report_repeated_options(s);
  return run_drives(s, report, files, std::move(rules.text));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be taken
  // by the next open (a drive's sg node, the report) and get the run's text.
  text_lost_at_start = (stand_in_for_closed_descriptors() & (1U << STDOUT_FILENO)) != 0;
  std::atexit(settle_at_exit);
  // Each line leaves as it is written, so that standard output and standard
  // error merged into one log (2>&1) keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A reader that went away, or a file size limit (ulimit -f) reached, makes
  // writes fail (the run then ends with 1); neither cuts a download short.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  report_writer report;
  const run_end end = run(argc, argv, report);
  const int code = finish_run(end, report);
  // The drive's outcome and the run record are written: the signal that
  // stopped the run now ends the program, as the caller expects of it.
  if (end.stop_signal != 0) pass_on_stop_signal(end.stop_signal);
  return code;
}
