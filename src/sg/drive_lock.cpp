// One run per drive: the lock get_sg_fd takes and release_sg_fd lets go.
//
// The lock belongs to the drive, not to the node that names it: a drive is
// reachable through its sg node, its sd or sr block device, a bsg node, a
// partition or a copy of any of them made with mknod, and every one of them
// must find the drive busy. The kernel's sysfs links each node's device
// number to the SCSI device behind it (/sys/dev/char/MAJ:MIN/device,
// /sys/dev/block/MAJ:MIN/device), whose name is its SCSI address
// host:channel:target:lun; that address names a lock file in /run/lock. A
// node without such an address is locked itself, as the only key there is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "sg/sg.h"

namespace {

// A lock descriptor held with the device handle it was taken for.
struct held_lock {
  int handle;
  int lock_fd;
};
std::vector<held_lock> g_held;

constexpr std::size_t ADDRESS_PART_MAX = 20;  // digits of a 64-bit LUN

// H:C:T:L, four decimal numbers separated by colons: the name the SCSI
// midlayer gives a SCSI device. A bsg node of a SAS host or end device
// links to a device of another name.
bool is_scsi_address(std::string_view s) {
  int colons = 0;
  std::size_t digits = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > ADDRESS_PART_MAX) return false;
    } else if (c == ':' && digits > 0 && colons < 3) {
      ++colons;
      digits = 0;
    } else {
      return false;
    }
  }
  return colons == 3 && digits > 0;
}

// The last component of the sysfs link at `link`, when it is a SCSI address.
std::string address_at(const char* link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string_view t(target, static_cast<std::size_t>(n));
  const std::size_t slash = t.rfind('/');
  if (slash != std::string_view::npos) t.remove_prefix(slash + 1);
  return is_scsi_address(t) ? std::string(t) : std::string();
}

// The SCSI address of the device behind the open node `fd`, or "" when
// sysfs gives none (not a device node, no device link, a device that is no
// SCSI device, no /sys).
std::string scsi_address_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISCHR(st.st_mode)) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/%s/%u:%u/device", block ? "block" : "char",
                major(st.st_rdev), minor(st.st_rdev));
  std::string address = address_at(link);
  if (address.empty() && block) {
    // A partition has no device link of its own; its disk, the folder
    // above it, has.
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u/../device", major(st.st_rdev),
                  minor(st.st_rdev));
    address = address_at(link);
  }
  return address;
}

// The perror form with a name behind the label: "get_sg_fd: NAME: reason".
void report_error(const char* name, int reason) {
  std::fprintf(stderr, "get_sg_fd: %s: %s\n", name, std::strerror(reason));
}

void report_busy(const char* path) {
  std::fprintf(stderr, "%s: %s is busy with another run of this program\n", "get_sg_fd", path);
}

// flock, exclusive and without waiting, on `fd`. Returns 0, or -1 after the
// busy line (another holder) or the "flock" perror message.
int lock_exclusive(int fd, const char* path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  const int reason = errno;
  if (reason == EWOULDBLOCK) {
    report_busy(path);
  } else {
    errno = reason;
    std::perror("flock");
  }
  errno = reason;
  return -1;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Opens and locks the drive's lock file; returns its descriptor, or -1
// after the messages. The file is never truncated, never followed through a
// symbolic link someone planted in the folder, and not passed to programs
// this one starts.
int lock_drive_file(const std::string& address, const char* path) {
  if (::mkdir(DRIVE_LOCK_FOLDER, 0755) != 0 && errno != EEXIST) {
    const int reason = errno;
    report_error(DRIVE_LOCK_FOLDER, reason);
    errno = reason;
    return -1;
  }
  const std::string file = drive_lock_file(address.c_str());
  const int lock_fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    const int reason = errno;
    report_error(file.c_str(), reason);
    errno = reason;
    return -1;
  }
  if (lock_exclusive(lock_fd, path) != 0) {
    close_keeping_errno(lock_fd);
    return -1;
  }
  return lock_fd;
}

}  // namespace

std::string drive_lock_file(const char* address) {
  return std::string(DRIVE_LOCK_FOLDER) + "/ucodepush-" + address + ".lock";
}

int lock_drive(int fd, const char* path) {
  const std::string address = scsi_address_of(fd);
  if (address.empty()) return lock_exclusive(fd, path);
  const int lock_fd = lock_drive_file(address, path);
  if (lock_fd < 0) return -1;
  try {
    g_held.push_back({fd, lock_fd});
  } catch (const std::bad_alloc&) {
    close_keeping_errno(lock_fd);
    errno = ENOMEM;
    std::perror("get_sg_fd");
    return -1;
  }
  return 0;
}

void unlock_drive(int fd) {
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if (it->handle == fd) {
      close_keeping_errno(it->lock_fd);
      g_held.erase(it);
      return;
    }
  }
}
