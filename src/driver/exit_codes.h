// The exit codes of both programs, named once. Each program has its own
// set, as its manual page documents it; the rules-file outcomes 4 to 7 are
// the same in both, so that a script reads `ucodepush-cfs lookup` and
// `ucodepush -k` alike.
#pragma once

// ucodepush.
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

// ucodepush-cfs: 1 for a failure, 2 for a usage error; lookup answers with
// ucodepush's rules-file outcomes.
namespace ucodepush_cfs_exit {
using ucodepush_exit::EXIT_OK;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_USAGE = 2;
using ucodepush_exit::EXIT_FW_MISMATCH;
using ucodepush_exit::EXIT_MODEL_MISMATCH;
using ucodepush_exit::EXIT_NO_RULE;
using ucodepush_exit::EXIT_UP_TO_DATE;
// lookup: the update program does not look the drive up at all (its model
// does not begin with KV).
inline constexpr int EXIT_NOT_LOOKED_UP = 8;
}  // namespace ucodepush_cfs_exit
