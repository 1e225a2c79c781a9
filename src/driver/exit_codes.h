// The exit codes of ucodepush, as its manual page documents them. The
// rules-file outcomes 4 to 7 are also those of `ucodepush-cfs lookup`
// (tools/tool_exit.h), so that a script reads both programs alike.
#pragma once

namespace ucodepush_exit {
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;  // command line, device list or rules file unusable
inline constexpr int EXIT_DOWNLOAD_FAILED = 2;
inline constexpr int EXIT_INVALID_DEVICE = 3;
inline constexpr int EXIT_NO_RULE = 4;
inline constexpr int EXIT_UP_TO_DATE = 5;
inline constexpr int EXIT_MODEL_MISMATCH = 6;
inline constexpr int EXIT_FW_MISMATCH = 7;
// A listing run without failures: 64 + the number of counted drives. A
// process exit status keeps 8 bits; the count never wraps into a success or
// error code.
inline constexpr int EXIT_LISTING_BASE = 64;
inline constexpr int EXIT_LISTING_MAX = 255;
}  // namespace ucodepush_exit
