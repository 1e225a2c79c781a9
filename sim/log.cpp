// Command log lines, hex text, checksums and whole-file helpers that use the
// real libc functions (the simulator never goes through its own interposers).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sim.h"

namespace ucsim {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// One write(2) per line on a descriptor opened with O_APPEND, so concurrent
// writers and an abrupt exit never leave half a line. The descriptor is
// closed again at once: the program's descriptor table stays as it would be
// on a real machine.
std::uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

void log_line(nlohmann::ordered_json line_json) {
  line_json["time_us"] = now_us();
  std::string line = line_json.dump();
  line.push_back('\n');
  world().log_mem += line;
  const char* path = env("UCSIM_LOG");
  if (path == nullptr || *path == '\0') return;
  const int saved = errno;
  const int fd = sys_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    sys_close(fd);
  }
  errno = saved;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s.push_back(' ');
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 0x0F]);
  }
  return s;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> b) {
  uLong c = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < b.size()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(b.size() - done, 1u << 30));
    c = crc32(c, b.data() + done, n);
    done += n;
  }
  return static_cast<std::uint32_t>(c);
}

bool read_file(const std::string& path, std::string& out) {
  const int saved = errno;
  const int fd = sys_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  out.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  sys_close(fd);
  errno = saved;
  return ok;
}

// Writes to a temporary name and renames, so a reader never sees half a file.
bool write_file(const std::string& path, std::span<const std::uint8_t> data) {
  const int saved = errno;
  const std::string tmp = path + ".tmp";
  const int fd = sys_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (sys_close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  errno = saved;
  return ok;
}

}  // namespace ucsim
