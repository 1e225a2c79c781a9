// C interface of the drive simulator, for tests that link libucsim.so
// directly into their own binary (the library then interposes open, ioctl,
// close and scandir for that process exactly as it does under LD_PRELOAD).
//
// Returned pointers belong to the simulator and stay valid until the next
// call of the same function or the next fixture load, whichever comes first.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the fixture and every drive's state (open handles, pending unit
// attentions, downloads, fault counters, the in-memory log). When
// UCSIM_STATE_DIR is set, saved drive revisions are loaded from it.
// Returns 0, or -1 when the text is not a valid fixture (reason in
// ucsim_last_error(); the previous fixture is then dropped, no drives remain).
int ucsim_load_fixture_text(const char* json);

// As ucsim_load_fixture_text, reading the fixture from a file.
int ucsim_load_fixture_file(const char* path);

// The reason for the last failed load, or "" when the last load succeeded.
const char* ucsim_last_error(void);

// The command log (one JSON object per line, the same lines UCSIM_LOG gets)
// recorded since the last ucsim_take_log(); ucsim_take_log() also clears it.
const char* ucsim_log_text(void);
const char* ucsim_take_log(void);

// The bytes the drive at `path` received in its last download, in offset
// order. Returns null for a path the fixture does not name; *len gets the
// byte count (0 when nothing was received).
const unsigned char* ucsim_received(const char* path, size_t* len);

// Writes the persistent files (<dir>/<name>.img and <dir>/<name>.state.json)
// now instead of at exit. Returns 0, or -1 when UCSIM_STATE_DIR is unset or a
// file could not be written.
int ucsim_flush_state(void);

#ifdef __cplusplus
}
#endif
