// The exit codes of ucodepush-cfs, as its manual page documents them: 1 for
// a failure, 2 for a usage error. lookup answers with the rules-file
// outcomes of `ucodepush -k` (4 to 7), so that a script reads both programs
// alike; tests/tools compares the two programs drive by drive.
#pragma once

namespace ucodepush_cfs_exit {
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_RULE = 4;
inline constexpr int EXIT_UP_TO_DATE = 5;
inline constexpr int EXIT_MODEL_MISMATCH = 6;
inline constexpr int EXIT_FW_MISMATCH = 7;
// lookup: the update program does not look the drive up at all (its model
// does not begin with KV).
inline constexpr int EXIT_NOT_LOOKED_UP = 8;
}  // namespace ucodepush_cfs_exit
