// Fixed texts of the program, written out as a user sees them.
#pragma once

#include <regex>
#include <string>

#include "build_config.h"

inline const std::string kUsage =
    "usage:\n"
    "ucodepush_x86_64 {-m <model_number> -f <fw_file> | -c <cfs_file>} [-d <sg_device>]\n"
    "ucodepush_x86_64 -f <fw_file> -d <sg_device>\n"
    "\n"
    "Options:\n"
    "\t-i\tPRINT IDENT INFO\n"
    "\t-v\tPRINT VERSION AND EXIT (overrides all other arguments)\n"
    "\t-l\tSHOW LICENSE\n"
    "Modes supported:\n"
    "\t-e\tDEFERRED SIZE (ATA ONLY)\n"
    "\t-s\tSEGMENT SIZE (1 segment = 512 bytes)\n"
    "\t-p\tFORCE ATA PASSTHROUGH\n"
    "\t-w\tFORCE WRITE BUFFER CMD\n"
    "\t-u\tNON-SEGMENTED\n"
    "e.g:\n"
    "\tucodepush_x86_64 -s 64 -f test.lod -d /dev/sg0\n"
    "returns:\n"
    "\t0\t No error found\n"
    "\t1\t Fatal error in command line options\n"
    "\t2\t FW Download Failed\n"
    "\t3\t Invalid device\n";

// The banner with its clock line replaced by "<time>", as normalise_banner
// leaves it.
inline std::string expected_banner() {
  const std::string rule(80, '=');
  std::string version = std::to_string(UCODEPUSH_VERSION_MAJOR) + "." +
                        std::to_string(UCODEPUSH_VERSION_MINOR) + ".";
  const std::string suffix = UCODEPUSH_VERSION_SUFFIX;
  if (!suffix.empty()) version += "0-" + suffix + "-";
  version += std::to_string(UCODEPUSH_VERSION_BUILD);
  return rule + "\n Corvane Firmware Download Utility v" + version + " Build Date: <date>\n" +
         " Copyright (C) 2014-2026 Corvane Corporation. All rights reserved.\n" + " <time>\n" +
         rule + "\n";
}

// Replaces the banner's build date and clock line, which change from build
// to build and from run to run, checking their form.
inline std::string normalise_banner(const std::string& out) {
  static const std::regex date(R"(Build Date: [A-Z][a-z]{2} [ 123]\d \d{4}\n)");
  static const std::regex clock(R"(\n [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}\n)");
  std::string s = std::regex_replace(out, date, "Build Date: <date>\n",
                                     std::regex_constants::format_first_only);
  return std::regex_replace(s, clock, "\n <time>\n", std::regex_constants::format_first_only);
}
