// The device list: from -d, or from a scan of /dev for sg nodes.
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "driver/driver.h"

namespace {

int out_of_memory() {
  errno = ENOMEM;
  std::perror("realloc");
  return -1;
}

// Holds the array scandir returns and the entries not yet consumed.
struct dirent_list {
  dirent** entries = nullptr;
  int count = 0;
  dirent_list() = default;
  dirent_list(const dirent_list&) = delete;
  dirent_list& operator=(const dirent_list&) = delete;
  ~dirent_list() {
    for (int i = 0; i < count; ++i) std::free(entries[i]);
    std::free(entries);
  }
};

}  // namespace

// The scan's filter: every kind of entry whose name begins "sg".
int sg_entry_filter(const dirent* entry) {
  return entry->d_name[0] == 's' && entry->d_name[1] == 'g';
}

int add_device(run_settings& s, const char* path) {
  try {
    s.devices.emplace_back(path);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return 0;
}

int scan_sg_devices(run_settings& s) {
  dirent_list found;
  found.count = scandir("/dev", &found.entries, sg_entry_filter, alphasort);
  if (found.count < 0) {
    found.count = 0;
    std::perror("scandir");
    return -1;
  }
  if (found.count == 0) {
    // Nothing to do is no failure, but an empty machine is worth a word:
    // without the sg module there are no sg nodes to find.
    std::fflush(stdout);
    std::fputs("No SCSI generic device (/dev/sg*) found; is the sg module loaded?\n", stderr);
  }
  try {
    s.devices.reserve(static_cast<std::size_t>(found.count));
    for (int i = 0; i < found.count; ++i) {
      s.devices.push_back(std::string("/dev/") + found.entries[i]->d_name);
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return 0;
}
