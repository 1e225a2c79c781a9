// The libc entries the simulator interposes: open and its variants, close,
// ioctl, scandir, fstat, readlink and mkdir. Paths and descriptors the fixture does not name go
// straight to the next definition (libc, or a sanitizer's interceptor).
//
// The real functions are resolved lazily with dlsym(RTLD_NEXT) and nothing is
// allocated on that path, so the library works when the first call comes
// before any constructor has run or inside a sanitizer's start-up.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim.h"

// Puts a simulated drive behind the ordinary libc calls of the program that loads the library. An
// open on a fixture path yields a real descriptor, and the shared world table ties its number to a
// drive and node; later ioctl, fstat and close calls look the number up there and fall through to
// the next definition when it is absent. Each wrapper first offers the call to a simulator helper,
// whose bool result says whether the call was claimed, and only then calls the real function. A
// nesting counter turns interception off while simulator code runs. Table entries must go before a
// descriptor number can be reused, so both close and successful real opens erase them.
#define UCSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using fstat_fn = int (*)(int, struct stat*);
using fstat64_fn = int (*)(int, struct stat64*);
using readlink_fn = ssize_t (*)(const char*, char*, size_t);
using mkdir_fn = int (*)(const char*, mode_t);
template <class D>
using select_fn = int (*)(const D*);
template <class D>
using compare_fn = int (*)(const D**, const D**);
template <class D>
using scandir_fn = int (*)(const char*, D***, select_fn<D>, compare_fn<D>);

// One slot per symbol, where null means not resolved yet. The null initialisers are constants, so
// the object is ready before any constructor runs.
struct real_fns {
  open_fn open = nullptr;
  open_fn open64 = nullptr;
  openat_fn openat = nullptr;
  openat_fn openat64 = nullptr;
  open2_fn open_2 = nullptr;
  open2_fn open64_2 = nullptr;
  openat2_fn openat_2 = nullptr;
  openat2_fn openat64_2 = nullptr;
  close_fn close = nullptr;
  ioctl_fn ioctl = nullptr;
  fstat_fn fstat = nullptr;
  fstat64_fn fstat64 = nullptr;
  readlink_fn readlink = nullptr;
  mkdir_fn mkdir = nullptr;
  scandir_fn<dirent> scandir = nullptr;
  scandir_fn<dirent64> scandir64 = nullptr;
};
real_fns g_real;

// Looks the symbol up on first use and caches it in the slot. A failed lookup leaves the slot
// null, so the next call tries again, and callers must test the result before calling it.
template <class F>
F next_fn(F& slot, const char* name) {
  if (slot == nullptr) {
    void* p = dlsym(RTLD_NEXT, name);
    static_assert(sizeof(F) == sizeof(p));
    // dlsym returns an object pointer; copying its bytes avoids a direct cast to a function
    // pointer, and the assertion above guarantees that the sizes match.
    std::memcpy(&slot, &p, sizeof slot);
  }
  return slot;
}

// Calls made by the simulator itself (and callbacks it runs) pass through.
int g_depth = 0;
// Scope guard for g_depth. It counts instead of setting a flag, so an inner guard that ends does
// not switch interception back on while an outer one is still alive. Copying is disabled because a
// copy would decrement without having incremented.
struct busy {
  busy() { ++g_depth; }
  ~busy() { --g_depth; }
  busy(const busy&) = delete;
  busy& operator=(const busy&) = delete;
};

// O_TMPFILE contains the O_DIRECTORY bit, so it has to be compared as a whole: a plain non-zero
// test would take every O_DIRECTORY open for one that carries a mode argument.
bool needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

using ojson = nlohmann::ordered_json;

void log_event(const ojson& j) {
  ucsim::log_line(j);
}

// The access mode is a small field and not a set of bits: O_RDONLY is 0 and cannot be tested with
// a mask alone. The one remaining value, 3, is reported as "invalid".
std::string access_text(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "rdonly";
    case O_WRONLY:
      return "wronly";
    case O_RDWR:
      return "rdwr";
    default:
      return "invalid";
  }
}

// Opens a fixture path: a real descriptor on the drive's node file that maps
// to the drive. Returns false when the path is not the simulator's.
bool sim_open_inner(const char* path, int flags, unsigned mode, int& result) {
  if (g_depth > 0 || path == nullptr) return false;
  // Taken before world() is reached, so that any file the simulator opens from here on passes
  // through and does not come back into this function.
  busy b;
  ucsim::sim_world& w = ucsim::world();
  if (!w.loaded) return false;
  // The lock folder is asked before the drives. When it claims the path, result is already set and
  // no drive event is logged here.
  if (ucsim::lock_folder_open(path, flags, mode, result)) return true;
  std::size_t node = 0;
  ucsim::drive_state* d = ucsim::drive_by_node(path, &node);
  if (d == nullptr) return false;
  ojson j = {{"event", "open"}, {"dev", d->fx.path}};
  if (node != 0) j["node"] = path;
  j.update(ojson{
      {"flags", flags}, {"access", access_text(flags)}, {"nonblock", (flags & O_NONBLOCK) != 0}});
  // An open error set in the fixture is logged and returned before any descriptor exists, so
  // nothing is entered in the table. errno is set last, after the logging.
  if (d->fx.open_errno != 0) {
    j["result"] = -1;
    j["errno"] = d->fx.open_errno;
    log_event(j);
    errno = d->fx.open_errno;
    result = -1;
    return true;
  }
  const int fd = ucsim::open_node(*d, node, (flags & O_CLOEXEC) != 0);
  // Saved because the table updates and the logging below may change errno before the caller sees
  // it.
  const int saved = errno;
  if (fd >= 0) {
    // The drive is stored as its index in w.drives, found by pointer subtraction: the third
    // element gives 2. From now on this entry alone decides that ioctl, close and fstat treat the
    // number as simulated.
    w.fds[fd] = {static_cast<std::size_t>(d - w.drives.data()), node};
    w.reserve.erase(fd);  // the sg driver's reserve buffer starts zeroed
  }
  j["result"] = fd;
  if (fd < 0) j["errno"] = saved;
  log_event(j);
  errno = saved;
  result = fd;
  return true;
}

// No exception may leave the simulator into the C caller: an allocation
// failure inside it fails the call with ENOMEM instead.
bool sim_open(const char* path, int flags, unsigned mode, int& result) {
  try {
    return sim_open_inner(path, flags, mode, result);
  } catch (...) {
    errno = ENOMEM;
    result = -1;
    return true;
  }
}

// A descriptor the program got from elsewhere can reuse the number of a sim
// descriptor that was closed behind the simulator's back (dup2, fclose).
void forget_fd(int fd) {
  // With the guard active the descriptor belongs to the simulator's own work, so the table is left
  // alone.
  if (fd < 0 || g_depth > 0) return;
  try {
    ucsim::world().fds.erase(fd);
    ucsim::world().reserve.erase(fd);
    ucsim::forget_private_lock(fd);
  } catch (...) {
  }
}

// The node an open descriptor reaches its drive through, when it is not
// the drive's own path (which "dev" names).
void add_node(ojson& j, const ucsim::drive_state& d, int fd) {
  const auto& fds = ucsim::world().fds;
  auto it = fds.find(fd);
  if (it != fds.end() && it->second.node != 0) j["node"] = ucsim::node_path(d, it->second.node);
}

std::string dir_text(int d) {
  switch (d) {
    case SG_DXFER_NONE:
      return "none";
    case SG_DXFER_TO_DEV:
      return "to_dev";
    case SG_DXFER_FROM_DEV:
      return "from_dev";
    case SG_DXFER_TO_FROM_DEV:
      return "to_from_dev";
    case -5:  // SG_DXFER_UNKNOWN of the kernel's sg.h
      return "unknown";
    default:
      return "invalid(" + std::to_string(d) + ")";
  }
}

// Runs one SG_IO request in three stages: check the header, hand the command to run_command, then
// copy data, sense and status back into the header. The log object is filled along the way, so a
// line for a failed request holds just the fields known at that point. A return of 0 means the
// request was carried out; the device's own verdict is in the status fields.
int sg_io(ucsim::drive_state& d, int fd, sg_io_hdr_t* h) {
  ojson j = {{"event", "sg_io"}, {"dev", d.fx.path}};
  add_node(j, d, fd);
  j["fd"] = fd;
  j["start_us"] = ucsim::now_us();
  // Single exit for failed requests. errno is set after log_event so that logging cannot disturb
  // it.
  auto fail = [&](int e) {
    j["result"] = -1;
    j["errno"] = e;
    log_event(j);
    errno = e;
    return -1;
  };
  if (h == nullptr) return fail(EFAULT);
  // The sg driver's own checks, in its order.
  if (h->interface_id != 'S') return fail(ENOSYS);
  // Command lengths from 6 to 252 bytes are accepted, both ends included; 5 or 253 gives EMSGSIZE.
  // The check must come before the span is built from the pointer and length.
  if (h->cmdp == nullptr || h->cmd_len < 6 || h->cmd_len > 252) return fail(EMSGSIZE);
  const std::span<const std::uint8_t> cdb(h->cmdp, h->cmd_len);
  j["cdb"] = ucsim::hex(cdb);
  // A direction other than "none" with length 0 counts as carrying no data, so a null data pointer
  // is accepted in that case.
  const bool has_data = h->dxfer_direction != SG_DXFER_NONE && h->dxfer_len > 0;
  // The two-way direction counts as outgoing here; its incoming half is copied separately further
  // down.
  const bool data_out = has_data && (h->dxfer_direction == SG_DXFER_TO_DEV ||
                                     h->dxfer_direction == SG_DXFER_TO_FROM_DEV);
  j["dir"] = dir_text(h->dxfer_direction);
  j["len"] = h->dxfer_len;
  j["timeout"] = h->timeout;
  if (data_out && h->dxferp != nullptr) {
    j["data_crc32"] = [&] {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x",
                    ucsim::crc32_of({static_cast<const std::uint8_t*>(h->dxferp), h->dxfer_len}));
      return std::string(buf);
    }();
  }
  if (h->iovec_count != 0) return fail(EINVAL);     // scatter-gather is not modelled
  if ((h->flags & 0x04) != 0) return fail(EINVAL);  // SG_FLAG_MMAP_IO: not modelled
  if (has_data && h->dxferp == nullptr) return fail(EFAULT);
  // A limit of 0 means no limit. With a limit of 131072, a request for 131072 bytes passes and one
  // for 131073 fails.
  if (has_data && d.fx.max_transfer != 0 && h->dxfer_len > d.fx.max_transfer)
    return fail(EINVAL);  // the block layer refuses requests above max_hw_sectors

  ucsim::command c;
  c.cdb = cdb;
  c.dxfer_direction = h->dxfer_direction;
  c.dxfer_len = has_data ? h->dxfer_len : 0;
  if (data_out) c.data_out = {static_cast<const std::uint8_t*>(h->dxferp), h->dxfer_len};
  // Counted only once the header checks have passed, so a refused request uses up no number and
  // its log line has no "seq".
  ++d.sg_count;
  j["seq"] = d.sg_count;
  ucsim::reply r = ucsim::run_command(d, c);
  if (r.fault_index >= 0) j["fault"] = r.fault_index;
  // The command counts as issued, and its log line carries "seq" and any "fault", but the caller's
  // header and data buffer are left as they were.
  if (r.ioctl_errno != 0) return fail(r.ioctl_errno);

  std::uint32_t moved = 0;
  if (has_data && !data_out) {
    // A device may send less or more than was asked for, and the smaller figure wins. 36 bytes
    // sent for a request of 96 gives moved = 36; 200 bytes sent gives 96.
    moved = static_cast<std::uint32_t>(std::min<std::size_t>(r.data_in.size(), h->dxfer_len));
    if (d.fx.stale_reserve_buffer) {
      // The sg driver moves the data through its reserve buffer and copies
      // the whole requested length back: what the device did not send is
      // what the buffer held from an earlier command on this descriptor.
      ucsim::bytes& rb = ucsim::world().reserve[fd];
      // The buffer only grows and keeps its contents, since the old bytes are the point. If an
      // earlier command left 96 bytes and this one asks for 96 but receives 36, the caller gets 36
      // new bytes followed by 60 old ones.
      if (rb.size() < h->dxfer_len) rb.resize(h->dxfer_len, 0);
      std::copy_n(r.data_in.begin(), moved, rb.begin());
      std::memcpy(h->dxferp, rb.data(), h->dxfer_len);
    } else if (moved > 0) {
      // Without the reserve buffer model, just the bytes sent are written, and the rest of the
      // caller's buffer keeps its previous contents.
      std::memcpy(h->dxferp, r.data_in.data(), moved);
    }
  } else if (data_out) {
    moved = std::min(r.consumed, h->dxfer_len);
    if (d.fx.stale_reserve_buffer) {
      ucsim::bytes& rb = ucsim::world().reserve[fd];
      if (rb.size() < h->dxfer_len) rb.resize(h->dxfer_len, 0);
      // Outgoing data also passes through the reserve buffer, so a later short read on the same
      // descriptor can return bytes of this write. The whole requested length is kept, even if the
      // device consumed less.
      std::copy_n(c.data_out.begin(), h->dxfer_len, rb.begin());
    }
  }
  // Incoming half of a two-way transfer. It must follow the reserve buffer copy above, because
  // c.data_out points into the same caller memory that is overwritten here. moved still counts the
  // outgoing bytes.
  if (h->dxfer_direction == SG_DXFER_TO_FROM_DEV && has_data && !r.data_in.empty()) {
    const auto n = std::min<std::size_t>(r.data_in.size(), h->dxfer_len);
    std::memcpy(h->dxferp, r.data_in.data(), n);
  }
  h->status = r.status;
  // Drops the lowest bit of the status byte: 0x02, CHECK CONDITION, becomes 0x01.
  h->masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
  h->msg_status = 0;
  h->host_status = r.host_status;
  h->driver_status = r.driver_status;
  // Sense data raises the driver status unless the reply already set one of its own.
  if (!r.sense.empty() && r.driver_status == 0) h->driver_status = 0x08;  // DRIVER_SENSE
  // The caller's mx_sb_len limits the copy: 18 bytes of sense with room for 32 writes 18, and with
  // room for 8 writes 8. The number written is reported in sb_len_wr.
  std::size_t sb = std::min<std::size_t>(r.sense.size(), h->mx_sb_len);
  if (sb > 0 && h->sbp == nullptr) return fail(EFAULT);
  if (sb > 0) std::memcpy(h->sbp, r.sense.data(), sb);
  h->sb_len_wr = static_cast<unsigned char>(sb);
  // An explicit residual in the reply wins. Otherwise it is the requested length minus what moved,
  // for example 96 - 36 = 60, and it is 0 when there was no data or the reply asks for no residual
  // to be reported.
  h->resid = r.resid                        ? *r.resid
             : (has_data && r.report_resid) ? static_cast<int>(h->dxfer_len - moved)
                                            : 0;
  h->duration = 1;
  // Depends on the driver status as adjusted above, so a reply with sense data is flagged for
  // checking even if its status byte is 0.
  h->info = (h->masked_status != 0 || h->host_status != 0 || h->driver_status != 0) ? SG_INFO_CHECK
                                                                                    : SG_INFO_OK;
  j["result"] = 0;
  j["status"] = h->status;
  j["masked_status"] = h->masked_status;
  j["host_status"] = h->host_status;
  j["driver_status"] = h->driver_status;
  // sb may be 0 with a null sense pointer; the span is then empty and the text is an empty string.
  j["sense"] = ucsim::hex({h->sbp, sb});
  j["resid"] = h->resid;
  j["transferred"] = moved;
  log_event(j);
  return 0;
}

// Handles the version query and SG_IO and refuses every other request. The guard lives for the
// whole call, so file access made while a command runs passes through.
int sim_ioctl_inner(std::size_t index, int fd, unsigned long request, void* arg) {
  busy b;
  ucsim::drive_state& d = ucsim::world().drives[index];
  if (request == SG_GET_VERSION_NUM) {
    ojson j = {{"event", "version"}, {"dev", d.fx.path}};
    add_node(j, d, fd);
    j["fd"] = fd;
    int e = d.fx.version_errno;
    // An error set in the fixture takes precedence over the null pointer check.
    if (e == 0 && arg == nullptr) e = EFAULT;
    if (e != 0) {
      j["result"] = -1;
      j["errno"] = e;
      log_event(j);
      errno = e;
      return -1;
    }
    *static_cast<int*>(arg) = d.fx.sg_version;
    j["result"] = 0;
    j["version"] = d.fx.sg_version;
    log_event(j);
    return 0;
  }
  if (request == SG_IO) return sg_io(d, fd, static_cast<sg_io_hdr_t*>(arg));
  // Large enough for any request: "0x", 16 digits of a 64-bit value and the terminator take 19
  // bytes.
  char req[24];
  std::snprintf(req, sizeof req, "0x%lx", request);
  ojson j = {{"event", "ioctl"}, {"dev", d.fx.path}};
  add_node(j, d, fd);
  j.update(ojson{{"fd", fd}, {"request", req}, {"result", -1}, {"errno", ENOTTY}});
  log_event(j);
  // ENOTTY is the usual answer of a device that does not know a request.
  errno = ENOTTY;
  return -1;
}

// Catches here because the exported ioctl is noexcept: an exception getting that far would end the
// process.
int sim_ioctl(std::size_t index, int fd, unsigned long request, void* arg) noexcept {
  try {
    return sim_ioctl_inner(index, fd, request, arg);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// Exactly these two spellings are simulated; any other way to write the directory, such as
// "/dev/.", is left to the real scandir.
bool is_dev_dir(const char* dir) {
  return std::strcmp(dir, "/dev") == 0 || std::strcmp(dir, "/dev/") == 0;
}

// qsort passes no context to its comparison function, so the caller's function is parked here, one
// variable per entry type, for compare_thunk to find.
template <class D>
compare_fn<D> g_compare = nullptr;

// qsort hands over the addresses of two array elements. The elements are D*, so the addresses are
// already the D** that a scandir comparison expects.
template <class D>
int compare_thunk(const void* a, const void* b) {
  return g_compare<D>(static_cast<const D**>(const_cast<void*>(a)),
                      static_cast<const D**>(const_cast<void*>(b)));
}

// The /dev scan as glibc does it: every entry readdir returns (".", "..",
// then the fixture's names in the fixture's order) goes through the filter,
// the kept ones are copied into malloc'd entries and sorted with qsort.
template <class D>
bool sim_scandir_inner(const char* dir, D*** list, select_fn<D> sel, compare_fn<D> cmp,
                       int& result) {
  if (g_depth > 0 || dir == nullptr || !is_dev_dir(dir)) return false;
  busy b;
  ucsim::sim_world& w = ucsim::world();
  if (!w.loaded) return false;
  ojson j = {{"event", "scandir"}, {"dir", dir}};
  if (w.fx.scandir_errno != 0) {
    j["result"] = -1;
    j["errno"] = w.fx.scandir_errno;
    log_event(j);
    errno = w.fx.scandir_errno;
    result = -1;
    return true;
  }
  std::vector<std::string> names = {".", ".."};
  // An explicit entry list in the fixture replaces the derived one completely; drives it does not
  // name then do not show up in the scan.
  if (w.fx.dev_entries) {
    names.insert(names.end(), w.fx.dev_entries->begin(), w.fx.dev_entries->end());
  } else {
    for (const auto& d : w.drives) {
      // The bound is inclusive because index 0 is the drive's own path and its further nodes
      // follow from 1. A drive with two extra nodes gives three rounds.
      for (std::size_t k = 0; k <= d.fx.nodes.size(); ++k) {
        const std::string& p = ucsim::node_path(d, k);
        // Keeps direct children of /dev only: "/dev/sg0" is listed as "sg0", while "/dev/bsg/x"
        // has a second slash and is skipped, as is a bare "/dev/".
        if (p.size() > 5 && p.compare(0, 5, "/dev/") == 0 && p.find('/', 5) == std::string::npos)
          names.push_back(p.substr(5));
      }
    }
  }
  D** v = nullptr;
  std::size_t n = 0;
  std::size_t cap = 0;
  unsigned long ino = 100;
  for (const auto& name : names) {
    // calloc because the caller releases each entry with free, and because the zeroed memory
    // supplies the name's terminator.
    auto* e = static_cast<D*>(std::calloc(1, sizeof(D)));
    if (e == nullptr) {
      // The caller receives no list on failure, so the entries kept so far have to be released
      // here. The same applies when growing the array fails.
      for (std::size_t i = 0; i < n; ++i) std::free(v[i]);
      std::free(v);
      errno = ENOMEM;
      result = -1;
      return true;
    }
    e->d_ino = ino++;
    // Uses the number after the increment, so the first entry has inode 100 and offset 101.
    e->d_off = static_cast<decltype(e->d_off)>(ino);
    e->d_reclen = sizeof(D);
    e->d_type = (name == "." || name == "..") ? DT_DIR : DT_CHR;
    // Copies at most one byte less than the field holds; the last byte stays zero from calloc, so
    // a longer name is cut but still terminated.
    std::strncpy(e->d_name, name.c_str(), sizeof(e->d_name) - 1);
    // The filter is the program's code and runs with the guard held, so its own calls reach the
    // real functions. A return of 0 drops the entry.
    if (sel != nullptr && sel(e) == 0) {
      std::free(e);
      continue;
    }
    if (n == cap) {
      // Capacity goes 16, 32, 64 and so on. The first round passes a null v, for which realloc
      // acts as malloc.
      cap = cap == 0 ? 16 : cap * 2;
      auto* nv = static_cast<D**>(std::realloc(v, cap * sizeof(D*)));
      // A failed realloc leaves the old array valid, which is why the result goes into nv first: v
      // is still needed to free the entries.
      if (nv == nullptr) {
        std::free(e);
        for (std::size_t i = 0; i < n; ++i) std::free(v[i]);
        std::free(v);
        errno = ENOMEM;
        result = -1;
        return true;
      }
      v = nv;
    }
    v[n++] = e;
  }
  if (cmp != nullptr && n > 1) {
    // Must be set before qsort starts, since the thunk calls through it without a check.
    g_compare<D> = cmp;
    std::qsort(v, n, sizeof(D*), compare_thunk<D>);
  }
  *list = v;
  j["result"] = n;
  log_event(j);
  result = static_cast<int>(n);
  return true;
}

template <class D>
bool sim_scandir(const char* dir, D*** list, select_fn<D> sel, compare_fn<D> cmp, int& result) {
  try {
    return sim_scandir_inner(dir, list, sel, cmp, result);
  } catch (...) {
    errno = ENOMEM;
    result = -1;
    return true;
  }
}

// Drops what the simulator knows about a descriptor without closing it; the caller does that. An
// unknown number is normal here and produces no log line.
void sim_close(int fd) noexcept {
  if (g_depth > 0) return;
  try {
    busy b;
    ucsim::sim_world& w = ucsim::world();
    ucsim::forget_private_lock(fd);
    auto it = w.fds.find(fd);
    if (it != w.fds.end()) {
      const ucsim::drive_state& d = w.drives[it->second.drive];
      ojson j = {{"event", "close"}, {"dev", d.fx.path}};
      // Has to come before the erase below, because it finds the node through the table entry. The
      // drive reference stays usable afterwards, as it points into w.drives.
      add_node(j, d, fd);
      j["fd"] = fd;
      w.fds.erase(it);
      w.reserve.erase(fd);
      log_event(j);
    }
  } catch (...) {
  }
}

// Shared tail of the open wrappers: the simulator first, then the real function. The mode is
// always passed on; the real open reads it only when the flags call for one.
int open_common(open_fn real, const char* path, int flags, unsigned mode) {
  int r = 0;
  if (sim_open(path, flags, mode, r)) return r;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  r = real(path, flags, mode);
  // The kernel has just issued this number, so any table entry still held under it is stale. Left
  // in place, it would send ioctls on an ordinary file to a drive.
  if (r >= 0 && g_depth == 0) forget_fd(r);
  return r;
}

// For these paths openat behaves as open does, so the simulator can match the text directly. A
// path relative to another directory descriptor goes to the real function.
bool at_cwd_or_absolute(int dirfd, const char* path) {
  return path != nullptr && (dirfd == AT_FDCWD || path[0] == '/');
}

}  // namespace

namespace ucsim {

// For the simulator's own file access: it calls the next definition directly and so skips the
// interposed open whatever the guard's state. The log and file helpers rely on this.
int sys_open(const char* path, int flags, unsigned mode) {
  open_fn f = next_fn(g_real.open, "open");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(path, flags, mode);
}

int sys_close(int fd) {
  close_fn f = next_fn(g_real.close, "close");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(fd);
}

int sys_mkdir(const char* path, unsigned mode) {
  mkdir_fn f = next_fn(g_real.mkdir, "mkdir");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(path, static_cast<mode_t>(mode));
}

}  // namespace ucsim

UCSIM_EXPORT int open(const char* path, int flags, ...) {
  unsigned mode = 0;
  // Reading a variadic argument that was not passed is undefined, so the mode is fetched only when
  // the flags say the caller supplied one.
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, unsigned);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(ap);
  }
  return open_common(next_fn(g_real.open, "open"), path, flags, mode);
}

UCSIM_EXPORT int open64(const char* path, int flags, ...) {
  unsigned mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, unsigned);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(ap);
  }
  return open_common(next_fn(g_real.open64, "open64"), path, flags, mode);
}

// Entry point that fortified builds call for open without a mode argument. It is interposed as
// well, or such programs would miss the simulator.
UCSIM_EXPORT int __open_2(const char* path, int flags) {
  int r = 0;
  if (sim_open(path, flags, 0, r)) return r;
  open2_fn f = next_fn(g_real.open_2, "__open_2");
  // When the next libraries have no such symbol, plain open takes over. open_common then asks the
  // simulator again, which has already declined the path.
  if (f == nullptr) return open_common(next_fn(g_real.open, "open"), path, flags, 0);
  r = f(path, flags);
  if (r >= 0) forget_fd(r);
  return r;
}

UCSIM_EXPORT int __open64_2(const char* path, int flags) {
  int r = 0;
  if (sim_open(path, flags, 0, r)) return r;
  open2_fn f = next_fn(g_real.open64_2, "__open64_2");
  if (f == nullptr) return open_common(next_fn(g_real.open64, "open64"), path, flags, 0);
  r = f(path, flags);
  if (r >= 0) forget_fd(r);
  return r;
}

namespace {
// Counterpart of open_common with a directory descriptor; the path test runs first, so sim_open
// never sees a path it would resolve against the wrong directory.
int openat_common(openat_fn real, int dirfd, const char* path, int flags, unsigned mode) {
  int r = 0;
  if (at_cwd_or_absolute(dirfd, path) && sim_open(path, flags, mode, r)) return r;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  r = real(dirfd, path, flags, mode);
  if (r >= 0) forget_fd(r);
  return r;
}
}  // namespace

UCSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  unsigned mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, unsigned);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(ap);
  }
  return openat_common(next_fn(g_real.openat, "openat"), dirfd, path, flags, mode);
}

UCSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  unsigned mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, unsigned);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(ap);
  }
  return openat_common(next_fn(g_real.openat64, "openat64"), dirfd, path, flags, mode);
}

// Fortified openat without a mode: same order as __open_2, with the extra test that the path does
// not depend on dirfd.
UCSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  int r = 0;
  if (at_cwd_or_absolute(dirfd, path) && sim_open(path, flags, 0, r)) return r;
  openat2_fn f = next_fn(g_real.openat_2, "__openat_2");
  if (f == nullptr) return openat_common(next_fn(g_real.openat, "openat"), dirfd, path, flags, 0);
  r = f(dirfd, path, flags);
  if (r >= 0) forget_fd(r);
  return r;
}

UCSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  int r = 0;
  if (at_cwd_or_absolute(dirfd, path) && sim_open(path, flags, 0, r)) return r;
  openat2_fn f = next_fn(g_real.openat64_2, "__openat64_2");
  if (f == nullptr)
    return openat_common(next_fn(g_real.openat64, "openat64"), dirfd, path, flags, 0);
  r = f(dirfd, path, flags);
  if (r >= 0) forget_fd(r);
  return r;
}

UCSIM_EXPORT int close(int fd) {
  // Must precede the real close. Once that returns, another thread may be given the same number,
  // and a late erase would remove the new descriptor's entry.
  sim_close(fd);
  close_fn f = next_fn(g_real.close, "close");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(fd);
}

UCSIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  // The argument is read as a pointer for every request and passed on unchanged, since its real
  // type depends on the request.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (g_depth == 0) {
    std::size_t index = 0;
    bool mine = false;
    try {
      ucsim::sim_world& w = ucsim::world();
      auto it = w.fds.find(fd);
      mine = it != w.fds.end();
      // Copies the index out, so that nothing below depends on the table iterator.
      if (mine) index = it->second.drive;
    } catch (...) {
    }
    if (mine) return sim_ioctl(index, fd, request, arg);
  }
  ioctl_fn f = next_fn(g_real.ioctl, "ioctl");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(fd, request, arg);
}

UCSIM_EXPORT int scandir(const char* dir, struct dirent*** list, select_fn<dirent> sel,
                         compare_fn<dirent> cmp) {
  int r = 0;
  if (sim_scandir<dirent>(dir, list, sel, cmp, r)) return r;
  auto f = next_fn(g_real.scandir, "scandir");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(dir, list, sel, cmp);
}

UCSIM_EXPORT int scandir64(const char* dir, struct dirent64*** list, select_fn<dirent64> sel,
                           compare_fn<dirent64> cmp) {
  int r = 0;
  if (sim_scandir<dirent64>(dir, list, sel, cmp, r)) return r;
  auto f = next_fn(g_real.scandir64, "scandir64");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(dir, list, sel, cmp);
}

namespace {

// A simulated node is a character or block device with its driver's
// number; the rest (inode, times) is the node file's.
template <class S>
void as_device_node(int fd, S* st) {
  if (g_depth > 0 || st == nullptr) return;
  try {
    busy b;
    const ucsim::sim_world& w = ucsim::world();
    auto it = w.fds.find(fd);
    if (it == w.fds.end()) return;
    const ucsim::drive_state& d = w.drives[it->second.drive];
    const ucsim::device_number n =
        ucsim::node_number(it->second.drive, ucsim::class_of_node(d, it->second.node));
    // Replaces type and permissions together, so nothing of the regular node file's mode remains:
    // a block node gets S_IFBLK with 0660.
    st->st_mode = (n.block ? S_IFBLK : S_IFCHR) | 0660;
    st->st_rdev = makedev(n.major, n.minor);
    st->st_size = 0;
    st->st_blocks = 0;
  } catch (...) {
  }
}

}  // namespace

namespace {
template <class F, class S>
int fstat_common(F real, int fd, S* st) {
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int r = real(fd, st);
  // Adjusted only on success, because a failed call leaves no valid contents to rewrite.
  if (r == 0) as_device_node(fd, st);
  return r;
}
}  // namespace

UCSIM_EXPORT int fstat(int fd, struct stat* st) {
  return fstat_common(next_fn(g_real.fstat, "fstat"), fd, st);
}

UCSIM_EXPORT int fstat64(int fd, struct stat64* st) {
  return fstat_common(next_fn(g_real.fstat64, "fstat64"), fd, st);
}

UCSIM_EXPORT ssize_t readlink(const char* path, char* buf, size_t size) {
  // With the guard active the simulator's own link reads go straight to the real function.
  if (g_depth == 0) {
    try {
      busy b;
      long r = 0;
      if (ucsim::sysfs_readlink(path, buf, size, r)) return r;
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
  }
  readlink_fn f = next_fn(g_real.readlink, "readlink");
  if (f == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return f(path, buf, size);
}

UCSIM_EXPORT int mkdir(const char* path, mode_t mode) {
  if (g_depth == 0) {
    try {
      busy b;
      int r = 0;
      // When the lock folder claims the path, r is the final result; otherwise the call continues
      // to the real mkdir below.
      if (ucsim::lock_folder_mkdir(path, mode, r)) return r;
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
  }
  return ucsim::sys_mkdir(path, mode);
}

// The fortified readlink (_FORTIFY_SOURCE) checks the buffer and reads the
// link as readlink does.
UCSIM_EXPORT ssize_t __readlink_chk(const char* path, char* buf, size_t size, size_t buf_size) {
  if (size > buf_size) std::abort();  // glibc's __chk_fail: a buffer overflow
  // Goes through the interposed readlink, so simulated links are answered for fortified programs
  // too.
  return readlink(path, buf, size);
}
