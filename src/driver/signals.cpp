// The stop signals and a download: SIGINT, SIGTERM and SIGHUP are held from
// the first transfer of a drive's download to its outcome, so that a drive
// is never left with half an image; the run then stops before the next
// drive. Outside downloads they keep their default action.
#include <signal.h>

#include <ctime>

#include "driver/driver.h"

namespace {

bool held = false;
sigset_t mask_before;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void hold_stop_signals() {
  if (held) return;
  const sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, &mask_before);
  held = true;
}

int release_stop_signals() {
  if (!held) return 0;
  const sigset_t set = stop_signals();
  const timespec now{0, 0};
  // Take every one that came (a signal ignored at start never comes), so
  // that none acts when the mask is restored; the first by number decides.
  int first = 0;
  for (int sig = sigtimedwait(&set, nullptr, &now); sig > 0;
       sig = sigtimedwait(&set, nullptr, &now)) {
    if (first == 0) first = sig;
  }
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  held = false;
  return first;
}

const char* stop_signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}
