// The stop signals and a drive: SIGINT, SIGTERM, SIGHUP and SIGQUIT are held
// from a step's first command to the drive (the first transfer of a
// download, the activation) until the drive's outcome, so that a drive is
// never left with half an image or a half-done activation; the run then
// stops before the next drive and passes the signal on. Outside those
// commands they keep their default action.
//
// Held means blocked, never caught: a handler would interrupt the SG_IO
// call in flight, and the sg driver answers that by leaving the command to
// the drive while the caller loses its answer (or, restarted, sends it a
// second time). The signals are read instead from a signalfd by a watcher
// thread of the hold, which says at once that the run will stop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "driver/driver.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The stop signals that act: one ignored (nohup, a background job of a
// shell) stays ignored. A blocked signal is queued even when ignored, so an
// ignored one must not be held, or the hold would take it.
sigset_t acting_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : STOP_SIGNALS) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The first signal that came is kept; the first one is said at once.
void note_signal(stop_signal_hold& hold, int sig) {
  int none = 0;
  if (!hold.first.compare_exchange_strong(none, sig)) return;
  std::fprintf(stderr, "%s received: the run stops after %s\n", stop_signal_name(sig),
               hold.during.c_str());
}

// The watcher: every held signal as it comes, until the hold ends.
void watch(stop_signal_hold* hold) {
  pollfd p[2] = {{hold->signal_fd, POLLIN, 0}, {hold->wake_fd, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    signalfd_siginfo info{};
    while (read(hold->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      note_signal(*hold, static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace

void stop_signal_hold::arm() {
  if (armed) return;
  held = acting_stop_signals();
  pthread_sigmask(SIG_BLOCK, &held, &before);
  armed = true;
  first = 0;
  // Without the watcher the signals are still held, and taken at release;
  // only the word at once is lost.
  signal_fd = signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
  wake_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || wake_fd < 0) {
    close_fd(signal_fd);
    close_fd(wake_fd);
    return;
  }
  try {
    // Started with the stop signals blocked: it inherits the mask.
    watcher = std::thread(watch, this);
  } catch (const std::system_error&) {
    close_fd(signal_fd);
    close_fd(wake_fd);
  }
}

int stop_signal_hold::release() {
  if (!armed) return 0;
  if (watcher.joinable()) {
    // The eventfd's counter was 0: it takes this write.
    const std::uint64_t one = 1;
    while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher.join();
  }
  close_fd(signal_fd);
  close_fd(wake_fd);
  // Take every one that is still pending, so that none acts when the mask
  // is restored.
  const timespec now{0, 0};
  for (int sig = sigtimedwait(&held, nullptr, &now); sig > 0;
       sig = sigtimedwait(&held, nullptr, &now)) {
    note_signal(*this, sig);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

void pass_on_stop_signal(int sig) {
  // SIGQUIT's default action writes a core file: of a run that ended in
  // good order it would show nothing.
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Not reached: the default action of every stop signal ends the process.
  _exit(128 + sig);
}
