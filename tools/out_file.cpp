// Where `ucodepush-cfs pack` puts the CFS file it makes.
#include "out_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "cfs/cfs.h"
#include "tool_io.h"

namespace {

// The temporary file beside a target T is ".T.ucodepush-cfs-XXXXXX". The run
// that writes it holds an exclusive flock on it for as long as it exists, so
// one that can be locked has no writer left: a killed run's.
constexpr std::string_view TEMP_MARK = ".ucodepush-cfs-";
constexpr std::size_t TEMP_RANDOM = 6;  // the XXXXXX of mkostemp

std::string temp_prefix(const std::string& base) {
  return "." + base + std::string(TEMP_MARK);
}

// The temporary file that SIGINT, SIGTERM and SIGHUP remove before the
// program ends by them.
std::atomic<const char*> pending_temp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void remove_pending_temp(int sig) {
  const char* path = pending_temp.load();
  if (path != nullptr) ::unlink(path);
  // SA_RESETHAND has put the default action back: the signal ends the
  // program as soon as this handler returns.
  ::raise(sig);
}

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t cleanup_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : CLEANUP_SIGNALS) sigaddset(&set, sig);
  return set;
}

void install_cleanup_handlers() {
  struct sigaction sa {};
  sa.sa_handler = remove_pending_temp;
  sa.sa_mask = cleanup_signal_set();
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  for (const int sig : CLEANUP_SIGNALS) {
    struct sigaction old {};
    // A signal that the caller has us ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// Blocks the cleanup signals while it lives.
struct signals_blocked {
  sigset_t old{};
  signals_blocked() {
    const sigset_t set = cleanup_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, &old);
  }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;
  ~signals_blocked() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// The temporary file: removed when it goes, unless renamed.
struct temp_file {
  std::string path;
  fd_holder data;  // written, then closed
  fd_holder lock;  // holds the flock until the file is renamed or removed
  temp_file() = default;
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file() {
    if (path.empty()) return;
    ::unlink(path.c_str());
    pending_temp.store(nullptr);
  }
};

struct dir_holder {
  DIR* dir;
  explicit dir_holder(DIR* d) : dir(d) {}
  dir_holder(const dir_holder&) = delete;
  dir_holder& operator=(const dir_holder&) = delete;
  ~dir_holder() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Removes the temporary files of base in dir that no run holds any more.
void remove_stale_temps(const std::string& dir, const std::string& base) {
  const dir_holder d(::opendir(dir.c_str()));
  if (d.dir == nullptr) return;  // creating the new temporary file reports it
  const std::string prefix = temp_prefix(base);
  const int dfd = ::dirfd(d.dir);
  while (const dirent* e = ::readdir(d.dir)) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + TEMP_RANDOM || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    const fd_holder f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // still being written
    struct stat named {};
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      std::fprintf(stderr, "%s: removed %s/%s, left behind by an interrupted run\n", PROGRAM,
                   dir.c_str(), e->d_name);
    }
  }
}

// Creates and locks the temporary file of base in dir. False after a
// message.
bool create_temp(const std::string& dir, const std::string& base, temp_file& tmp) {
  // A run cleaning up can remove the new file before it is locked; then
  // another name is tried.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = dir + "/" + temp_prefix(base) + std::string(TEMP_RANDOM, 'X');
    {
      const signals_blocked quiet;
      tmp.data.fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (tmp.data.fd < 0) {
        print_errno(dir);
        return false;
      }
      tmp.path = std::move(name);
      pending_temp.store(tmp.path.c_str());
    }
    tmp.lock.fd = ::open(tmp.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (tmp.lock.fd < 0 || ::flock(tmp.lock.fd, LOCK_EX) != 0 || ::fstat(tmp.lock.fd, &st) != 0) {
      print_errno(tmp.path);
      return false;
    }
    if (st.st_nlink > 0) return true;
    const signals_blocked quiet;
    tmp.data.close_now();
    tmp.lock.close_now();
    pending_temp.store(nullptr);
    tmp.path.clear();
  }
  std::fprintf(stderr, "%s: %s: could not keep a temporary file\n", PROGRAM, dir.c_str());
  return false;
}

// What a file type is called in a refusal.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

void refuse(const std::string& out, const std::string& what) {
  std::fprintf(stderr,
               "%s: %s %s, not a regular file: nothing written (OUT - writes to standard "
               "output)\n",
               PROGRAM, out.c_str(), what.c_str());
}

// The file that out names and pack may replace or create.
struct out_target {
  std::string path;
  bool exists = false;
  struct stat st {};
};

// False after a message when out is nothing that pack may replace.
bool resolve_target(const std::string& out, out_target& t) {
  struct stat lst {};
  if (::lstat(out.c_str(), &lst) != 0) {
    if (errno != ENOENT) {
      print_errno(out);
      return false;
    }
    if (out.empty() || out.back() == '/') {
      errno = EISDIR;
      print_errno(out);
      return false;
    }
    t.path = out;
    return true;
  }
  if (S_ISREG(lst.st_mode)) {
    t.path = out;
    t.exists = true;
    t.st = lst;
    return true;
  }
  if (!S_ISLNK(lst.st_mode)) {
    refuse(out, std::string("is ") + kind_of(lst.st_mode));
    return false;
  }
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr,
                   "%s: %s is a symbolic link to a file that does not exist: not followed, "
                   "nothing written\n",
                   PROGRAM, out.c_str());
    } else {
      print_errno(out);
    }
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(out, std::string("is a symbolic link to ") + kind_of(st.st_mode));
    return false;
  }
  const c_string real(::realpath(out.c_str(), nullptr));
  if (!real) {
    print_errno(out);
    return false;
  }
  t.path = real.get();
  t.exists = true;
  t.st = st;
  return true;
}

// True when the image deciphers and decompresses to text, read as load_cfs
// reads a file.
bool image_holds(const std::vector<std::uint8_t>& image, const std::string& text) {
  std::vector<std::uint8_t> plain(image);
  if (plain.empty() || cfs_cipher(plain, false) != 0 || plain.back() > plain.size()) return false;
  int code = 0;
  const c_string back =
      cfs_inflate(std::span<const std::uint8_t>(plain.data(), plain.size() - plain.back()),
                  std::numeric_limits<unsigned>::max(), &code);
  return back && text == back.get();
}

bool write_stdout(const std::vector<std::uint8_t>& image, const std::string& text) {
  if (::isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr, "%s: standard output is a terminal: nothing written\n", PROGRAM);
    return false;
  }
  if (!image_holds(image, text)) {
    std::fprintf(stderr, "%s: the CFS file did not read back as its rules text; nothing written\n",
                 PROGRAM);
    return false;
  }
  if (!write_all(STDOUT_FILENO, image.data(), image.size())) {
    print_errno("standard output");
    return false;
  }
  return true;
}

}  // namespace

bool write_cfs_out(const std::string& out, const std::vector<std::uint8_t>& image,
                   const std::string& text) {
  if (out == "-") return write_stdout(image, text);
  out_target target;
  if (!resolve_target(out, target)) return false;
  const std::string dir = parent_dir(target.path);
  const std::string base = base_name(target.path);

  install_cleanup_handlers();
  remove_stale_temps(dir, base);
  temp_file tmp;
  if (!create_temp(dir, base, tmp)) return false;

  mode_t mode = 0;
  if (target.exists) {
    // Keeps the mode, and the owner where the caller may give it (root
    // may): without the right the new file is the caller's.
    if (::fchown(tmp.data.fd, target.st.st_uid, target.st.st_gid) != 0 && errno != EPERM) {
      print_errno(tmp.path);
      return false;
    }
    mode = target.st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(tmp.data.fd, mode) != 0 || !write_all(tmp.data.fd, image.data(), image.size()) ||
      ::fsync(tmp.data.fd) != 0 || tmp.data.close_now() != 0) {
    print_errno(tmp.path);
    return false;
  }
  const c_string back = load_cfs(tmp.path.c_str());
  const int code = cfs_last_error();
  if (!back || text != back.get()) {
    std::fprintf(stderr, "%s: %s did not read back as its rules text (code %d); nothing written\n",
                 PROGRAM, out.c_str(), code);
    return false;
  }
  {
    const signals_blocked quiet;
    if (::rename(tmp.path.c_str(), target.path.c_str()) != 0) {
      print_errno(target.path);
      return false;
    }
    pending_temp.store(nullptr);
    tmp.path.clear();
  }
  // The new name is durable once its directory is.
  const fd_holder d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) (void)::fsync(d.fd);
  return true;
}
