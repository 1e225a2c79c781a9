// The machine around the drives: the device numbers of their nodes, the
// sysfs links that lead from a device number to the SCSI device, and the
// machine's lock folder /run/lock.
//
// Device numbers follow Linux's assignments (Documentation/admin-guide/
// devices.txt): sg character major 21, one minor per device; sd block
// major 8, 16 minors per disk, the partitions after the disk's; sr block
// major 11. bsg's character major is dynamic; 247 stands in for it here.
//
// sysfs: /sys/dev/char/MAJ:MIN and /sys/dev/block/MAJ:MIN lead to the class
// device of the node (.../H:C:T:L/scsi_generic/sg0, .../H:C:T:L/block/sda,
// .../H:C:T:L/block/sda/sda1, .../H:C:T:L/bsg/H:C:T:L), whose `device` link
// reads "../../../H:C:T:L". A partition has no `device` link; its disk, the
// folder above it, has.
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim.h"

namespace ucsim {
namespace {

constexpr unsigned SG_MAJOR = 21;
constexpr unsigned SD_MAJOR = 8;
constexpr unsigned SD_MINORS = 16;
constexpr unsigned SR_MAJOR = 11;
constexpr unsigned BSG_MAJOR = 247;

constexpr const char* LOCK_FOLDER = "/run/lock";

// "/run/lock" -> "", "/run/lock/NAME" -> "NAME"; false for another path.
bool in_lock_folder(const char* path, std::string& rest) {
  const std::size_t n = std::strlen(LOCK_FOLDER);
  if (path == nullptr || std::strncmp(path, LOCK_FOLDER, n) != 0) return false;
  if (path[n] == '\0') {
    rest.clear();
    return true;
  }
  if (path[n] != '/') return false;
  rest = path + n + 1;
  return true;
}

std::string in_lock_dir(const char* dir, const std::string& rest) {
  std::string p = dir;
  if (!rest.empty()) {
    if (p.back() != '/') p.push_back('/');
    p += rest;
  }
  return p;
}

// The private folder: an anonymous file per name, for as long as the
// program has it open (with nobody holding it, nobody holds its lock, so a
// new file is as good as the old). Opening a name that is open opens its
// file anew, a new open file description as open(2) of a file gives, so
// flock contends between the two as on a real file.
int private_lock_open(const std::string& name, int flags) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = ENOTSUP;  // only files directly in the folder are modelled
    return -1;
  }
  std::vector<int>& open_fds = world().private_locks[name];
  int source = -1;
  bool created = false;
  if (!open_fds.empty()) {
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    source = open_fds.front();
  } else {
    if ((flags & O_CREAT) == 0) {
      errno = ENOENT;
      return -1;
    }
    source = memfd_create(("ucsim-lock-" + name).c_str(), MFD_CLOEXEC);
    if (source < 0) return -1;
    created = true;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(source);
  // The /proc entry is a link by nature; what is opened is the file.
  const int fd = sys_open(proc.c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), 0);
  const int saved = errno;
  if (created) sys_close(source);
  if (fd >= 0) open_fds.push_back(fd);
  errno = saved;
  return fd;
}

}  // namespace

void forget_private_lock(int fd) {
  for (auto& [name, open_fds] : world().private_locks) {
    std::erase(open_fds, fd);
  }
}

device_number node_number(std::size_t drive, node_class c) {
  const auto i = static_cast<unsigned>(drive);
  switch (c) {
    case node_class::sg:
      return {false, SG_MAJOR, i};
    case node_class::sd:
      return {true, SD_MAJOR, i * SD_MINORS};
    case node_class::part:
      return {true, SD_MAJOR, i * SD_MINORS + 1};
    case node_class::sr:
      return {true, SR_MAJOR, i};
    case node_class::bsg:
      return {false, BSG_MAJOR, i};
  }
  return {};
}

node_class class_of_node(const drive_state& d, std::size_t node) {
  return node == 0 ? node_class::sg : d.fx.nodes[node - 1].cls;
}

const std::string& node_path(const drive_state& d, std::size_t node) {
  return node == 0 ? d.fx.path : d.fx.nodes[node - 1].path;
}

bool sysfs_readlink(const char* path, char* buf, std::size_t size, long& result) {
  const sim_world& w = world();
  if (!w.loaded || path == nullptr) return false;
  for (std::size_t i = 0; i < w.drives.size(); ++i) {
    const drive_state& d = w.drives[i];
    for (std::size_t k = 0; k <= d.fx.nodes.size(); ++k) {
      const node_class c = class_of_node(d, k);
      const device_number n = node_number(i, c);
      const std::string dir = std::string("/sys/dev/") + (n.block ? "block/" : "char/") +
                              std::to_string(n.major) + ":" + std::to_string(n.minor);
      const bool own = path == dir + "/device";
      const bool above = n.block && path == dir + "/../device";
      if (!own && !above) continue;
      // A partition's link is the folder above it; any other node's is
      // its own.
      const bool linked = own != (c == node_class::part);
      if (!linked || !d.fx.scsi_address) {
        errno = ENOENT;
        result = -1;
        return true;
      }
      const std::string target = "../../../" + *d.fx.scsi_address;
      const std::size_t len = std::min(size, target.size());
      std::copy_n(target.data(), len, buf);  // readlink(2) adds no terminator
      result = static_cast<long>(len);
      return true;
    }
  }
  return false;
}

bool lock_folder_open(const char* path, int flags, unsigned mode, int& result) {
  std::string rest;
  if (!world().loaded || !in_lock_folder(path, rest)) return false;
  if (const char* dir = env("UCSIM_LOCK_DIR")) {
    result = sys_open(in_lock_dir(dir, rest).c_str(), flags, mode);
  } else {
    result = private_lock_open(rest, flags);
  }
  return true;
}

bool lock_folder_mkdir(const char* path, unsigned mode, int& result) {
  std::string rest;
  if (!world().loaded || !in_lock_folder(path, rest)) return false;
  if (const char* dir = env("UCSIM_LOCK_DIR")) {
    result = sys_mkdir(in_lock_dir(dir, rest).c_str(), mode);
  } else if (rest.empty()) {
    errno = EEXIST;  // the private folder is there from the start
    result = -1;
  } else {
    errno = ENOTSUP;
    result = -1;
  }
  return true;
}

}  // namespace ucsim
