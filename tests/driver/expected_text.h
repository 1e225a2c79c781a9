// Fixed texts of the program, written out as a user sees them.
#pragma once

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
  std::string version =
      std::to_string(UCODEPUSH_VERSION_MAJOR) + "." + std::to_string(UCODEPUSH_VERSION_MINOR) + ".";
  const std::string suffix = UCODEPUSH_VERSION_SUFFIX;
  if (!suffix.empty()) version += "0-" + suffix + "-";
  version += std::to_string(UCODEPUSH_VERSION_BUILD);
  return rule + "\n Corvane Firmware Download Utility v" + version + " Build Date: <date>\n" +
         " Copyright (C) 2014-2026 Corvane Corporation. All rights reserved.\n" + " <time>\n" +
         rule + "\n";
}

// Replaces the banner's build date and clock line, which change from build
// to build and from run to run, when they have the C library's forms
// ("Nov  7 2014", "Fri Nov  7 10:15:00 2014").
inline std::string normalise_banner(std::string out) {
  const std::string date_key = "Build Date: ";
  const std::size_t date = out.find(date_key);
  if (date == std::string::npos) return out;
  const std::size_t date_at = date + date_key.size();
  if (out.find('\n', date_at) == date_at + 11) out.replace(date_at, 11, "<date>");
  const std::string clock_key = "All rights reserved.\n ";
  const std::size_t clock = out.find(clock_key, date_at);
  if (clock == std::string::npos) return out;
  const std::size_t clock_at = clock + clock_key.size();
  if (out.find('\n', clock_at) == clock_at + 24 && out[clock_at + 13] == ':' &&
      out[clock_at + 16] == ':') {
    out.replace(clock_at, 24, "<time>");
  }
  return out;
}

// What the program printed after its banner (the whole text when there is
// no banner).
inline std::string after_banner(const std::string& out) {
  const std::string rule(80, '=');
  const std::size_t first = out.find(rule);
  const std::size_t second = first == std::string::npos ? first : out.find(rule, first + 80);
  return second == std::string::npos ? out : out.substr(second + 81);
}
