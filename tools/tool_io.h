// Small I/O helpers shared by the parts of ucodepush-cfs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

inline constexpr const char* PROGRAM = "ucodepush-cfs";

// Closes its descriptor when it goes.
struct fd_holder {
  int fd = -1;
  fd_holder() = default;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the result, which a plain destructor cannot.
  int close_now() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

// "ucodepush-cfs: LABEL: reason" for the current errno, on standard error.
inline void print_errno(const std::string& label) {
  std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, label.c_str(), std::strerror(errno));
}

// Writes all n bytes, going on after EINTR. False with errno set.
inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The directory part of a path ("." when it has none).
inline std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last part of a path.
inline std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
