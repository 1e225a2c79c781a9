// Helpers shared by the benchmark programs: reproducible inputs, a scratch
// folder, child processes with their resource use, and memory figures.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace bench {

// A small deterministic generator, so that every run measures the same bytes.
struct rng {
  std::uint64_t s;
  explicit rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

inline std::string repeat_to(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.append(unit.substr(0, std::min(unit.size(), n - s.size())));
  return s;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// The drive that rule texts of kv_rule_text are looked up for, and the
// revision its rule names.
inline constexpr const char* KV_MODEL = "KV9999-ST4000NM0035";
inline constexpr const char* KV_FW = "KF01.02";
inline constexpr const char* KV_NEW_FW = "KF01.03";
inline constexpr const char* KV_FILE = "firmware/kv9999_kf0103.lod";

// A rule text of `lines` rule lines: rules for other models of the KV
// family (each records a model mismatch for KV_MODEL), a comment every 50
// lines, and the rule for KV_MODEL at KV_FW last, naming KV_FILE.
inline std::string kv_rule_text(std::size_t lines) {
  rng g(lines);
  std::string text = "# rules for the KV family\n";
  char buf[160];
  for (std::size_t i = 0; i + 1 < lines; ++i) {
    if (i % 50 == 0) text += "# batch " + std::to_string(i / 50) + "\n";
    const unsigned model = static_cast<unsigned>(i % 9000);
    const unsigned rev = g.below(90) + 10;
    std::snprintf(
        buf, sizeof buf, "KV%04u-ST%u*; KF0%u.%02u ;firmware/kv%04u_kf%04u.lod;KF0%u.%02u\n", model,
        1000 + g.below(8000), rev / 10, rev % 10 * 10, model, rev, rev / 10, rev % 10 * 10 + 1);
    text += buf;
  }
  text += std::string("KV9999-ST*;KF01.0?;") + KV_FILE + ";" + KV_NEW_FW + "\n";
  return text;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A private scratch folder under TMPDIR (or /tmp), removed with its files.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ucodepush-bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    path = tmpl;
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(std::string_view name) const { return (path / name).string(); }
};

inline void write_file(const std::string& name, std::span<const std::uint8_t> data) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) fail("cannot write " + name);
}

inline std::vector<std::uint8_t> read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) fail("cannot read " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One finished child process: exit status, wall time and what wait4 saw.
struct child_run {
  int status = -1;
  double wall_s = 0;
  rusage usage{};
  double cpu_s() const {
    const auto tv = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
  }
  long max_rss_kib() const { return usage.ru_maxrss; }
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Closes a descriptor on every way out.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(fd_holder&& o) noexcept : fd(o.fd) { o.fd = -1; }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  fd_holder& operator=(fd_holder&&) = delete;
  ~fd_holder() {
    if (fd >= 0) close(fd);
  }
};

// Starts argv[0] (a path) with extra environment entries ("NAME=value")
// added to this process's own, with in_fd, out_fd and err_fd as its
// standard input, output and error. Returns its process id.
inline pid_t spawn_child(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, int in_fd, int out_fd,
                         int err_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (std::string& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for a child started by spawn_child; fills status and usage.
inline void wait_child(pid_t pid, child_run& r) {
  while (wait4(pid, &r.status, 0, &r.usage) < 0) {
    if (errno != EINTR) fail("wait4: " + std::string(std::strerror(errno)));
  }
}

inline fd_holder open_or_fail(const std::string& path, int flags) {
  fd_holder f(open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (f.fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
  return f;
}

// Runs a program to its end: standard input from /dev/null, standard output
// into out_path and standard error into err_path (both truncated;
// "/dev/null" discards). Returns its status, wall time and resource use.
inline child_run run_child(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env,
                           const std::string& out_path = "/dev/null",
                           const std::string& err_path = "/dev/null") {
  const fd_holder in = open_or_fail("/dev/null", O_RDONLY);
  const fd_holder out = open_or_fail(out_path, O_WRONLY | O_CREAT | O_TRUNC);
  const fd_holder err = open_or_fail(err_path, O_WRONLY | O_CREAT | O_TRUNC);
  child_run r;
  const auto t0 = std::chrono::steady_clock::now();
  wait_child(spawn_child(argv, extra_env, in.fd, out.fd, err.fd), r);
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long proc_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Sets this process's peak resident size (VmHWM) back to its current size.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace bench
