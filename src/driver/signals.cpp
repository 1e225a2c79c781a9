// The stop signals and a drive: SIGINT, SIGTERM and SIGHUP are held from a
// step's first command to the drive (the first transfer of a download, the
// activation) until the drive's outcome, so that a drive is never left with
// half an image or a half-done activation; the run then stops before the
// next drive. Outside those commands they keep their default action.
#include <signal.h>

#include <ctime>

#include "driver/driver.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void stop_signal_hold::arm() {
  if (armed) return;
  const sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, &before);
  armed = true;
}

int stop_signal_hold::release() {
  if (!armed) return 0;
  const sigset_t set = stop_signals();
  const timespec now{0, 0};
  // Take every one that came (a signal ignored at start never comes), so
  // that none acts when the mask is restored; the first by number decides.
  int first = 0;
  for (int sig = sigtimedwait(&set, nullptr, &now); sig > 0;
       sig = sigtimedwait(&set, nullptr, &now)) {
    if (first == 0) first = sig;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  armed = false;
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
