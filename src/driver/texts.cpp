// Banner, usage text and licence texts.
#include <cstdio>
#include <ctime>
#include <string>

#include "build_config.h"
#include "driver/driver.h"

extern const char eula_text[];
extern const char lgpl3_text[];

namespace {

constexpr const char* PROGRAM_NAME = "ucodepush_x86_64";
constexpr const char* COPYRIGHT =
    "Copyright (C) 2014-2026 Corvane Corporation. All rights reserved.";

void rule_line(int width) {
  for (int i = 0; i < width; ++i) std::putchar('=');
  std::putchar('\n');
}

}  // namespace

void print_banner() {
  constexpr bool has_suffix = sizeof(UCODEPUSH_VERSION_SUFFIX) > 1;
  rule_line(80);
  std::printf(" Corvane Firmware Download Utility v%d.%d.%s%s%s%d Build Date: %s\n",
              UCODEPUSH_VERSION_MAJOR, UCODEPUSH_VERSION_MINOR, has_suffix ? "0-" : "",
              UCODEPUSH_VERSION_SUFFIX, has_suffix ? "-" : "", UCODEPUSH_VERSION_BUILD,
              UCODEPUSH_BUILD_DATE);
  std::printf(" %s\n ", COPYRIGHT);
  const std::time_t now = std::time(nullptr);
  std::fputs(std::ctime(&now), stdout);
  rule_line(80);
}

void usage() {
  std::printf("%s:\n", "usage");
  std::printf("%s {-m <model_number> -f <fw_file> | -c <cfs_file>} [-d <sg_device>]\n",
              PROGRAM_NAME);
  std::printf("%s -f <fw_file> -d <sg_device>\n\n", PROGRAM_NAME);
  std::puts(
      "Options:\n\t-i\tPRINT IDENT INFO\n\t-v\tPRINT VERSION AND EXIT (overrides all other "
      "arguments)\n\t-l\tSHOW LICENSE");
  std::puts(
      "Modes supported:\n\t-e\tDEFERRED SIZE (ATA ONLY)\n\t-s\tSEGMENT SIZE (1 segment = 512 "
      "bytes)\n\t-p\tFORCE ATA PASSTHROUGH\n\t-w\tFORCE WRITE BUFFER CMD\n\t-u\tNON-SEGMENTED");
  std::printf("e.g:\n\t%s -s 64 -f test.lod -d /dev/sg0\n", PROGRAM_NAME);
  std::puts("returns:\n\t0\t No error found");
  std::puts("\t1\t Fatal error in command line options");
  std::puts("\t2\t FW Download Failed");
  std::puts("\t3\t Invalid device");
}

void print_license() {
  std::fputs(eula_text, stdout);
  rule_line(69);
  std::putchar('\n');
  std::fputs(lgpl3_text, stdout);
}
