// Preloaded into ucodepush-cfs by the tests (LD_PRELOAD): the fsync of
// pack's temporary file raises the signal numbered by
// UCP_TEST_SIGNAL_AT_FSYNC, as if the operator or the system had sent it
// while the file was being written. Every other fsync goes to libc.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_pack_temp(int fd) {
  char link[4096] = {};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 && std::strstr(link, ".ucodepush-cfs-") != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
  using fsync_fn = int (*)(int);
  static const auto real = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
  const char* sig = std::getenv("UCP_TEST_SIGNAL_AT_FSYNC");
  if (sig != nullptr && is_pack_temp(fd)) ::raise(std::atoi(sig));
  return real(fd);
}
