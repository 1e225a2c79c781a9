// The top of the program: the start-up order, and the one place that ends a
// run. Every path returns its exit code from here; the exit actions then
// close an open drive handle and write the final newline.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"

namespace {

void print_exit_newline() {
  std::putchar('\n');
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(print_exit_newline);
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
