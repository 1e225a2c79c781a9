// Test harness: fork/exec of a built program under the drive simulator.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs a built program in a child process with the simulator preloaded, captures its output and
// exit code, and turns the simulator's log into records that tests can query. run_ucodepush writes
// the fixture into a fresh run directory, builds the environment and argv, forks, serves the pipes
// through poll until both outputs close, reaps the child and then parses the log. The queries on
// ucp_run filter that log or read an image from the state directory. The scratch root and the run
// counter are shared by the whole process, so runs are started one at a time.
extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string g_root;  // per-process scratch root, removed at exit

void remove_root() {
  if (!g_root.empty()) {
    // The error_code overload reports failure without a filesystem_error; an exception leaving an
    // atexit handler would end the process through std::terminate.
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
}

const std::string& root_dir() {
  if (g_root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ucp-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_root = buf.data();
    // Reached once, in the call that creates the root. Registration follows g_root's construction,
    // so the handler runs before g_root is destroyed.
    std::atexit(remove_root);
  }
  return g_root;
}

std::string sanitize(std::string s) {
  for (char& c : s) {
    // The cast matters because isalnum is undefined for negative char values. A slash becomes '_',
    // so a parameterised name such as "Table/Suite.Case/x" stays one directory level:
    // "Table_Suite.Case_x".
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  }
  return s;
}

// A file that cannot be opened gives an empty string, the same as an empty file; no error is
// raised.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one descriptor, with -1 meaning none. Copying is disabled because two owners would close
// the same number twice; reset() may be called repeatedly.
struct fd_holder {
  int fd = -1;
  fd_holder() = default;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  ~fd_holder() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string sim_string(const nlohmann::json& j, const char* key) {
  // find() on a JSON value that is not an object returns end(), so a log line holding a bare
  // number yields empty fields instead of an exception.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint32_t sim_uint(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A negative or fractional number, or one written as a string, counts as absent and gives 0.
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
}

std::string base_name(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Not reset between tests, so a test repeated in the same process still gets a new run directory.
int g_run_counter = 0;

}  // namespace

// The default program when run_options names none. An empty path, or one where nothing exists, is
// reported by run_ucodepush as not built.
std::string ucodepush_path() {
  return UCP_TEST_UCODEPUSH;
}
std::string ucodepush_cfs_path() {
  return UCP_TEST_UCODEPUSH_CFS;
}
std::string ucsim_path() {
  return UCP_TEST_UCSIM;
}

std::string temp_dir() {
  std::string name = "no-test";
  // No test is current during global set-up or tear-down; the directory is then "no-test".
  // Repeated calls within one test return the same directory.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = sanitize(std::string(info->test_suite_name()) + "." + info->name());
  }
  const fs::path dir = fs::path(root_dir()) / name;
  fs::create_directories(dir);
  return dir.string();
}

std::string write_temp_file(const std::string& name, const std::vector<std::uint8_t>& content) {
  const fs::path rel(name);
  // Joining an absolute path would discard temp_dir() altogether, and ".." could climb out of it.
  // "a/../b" is refused too, although it would stay inside.
  if (name.empty() || rel.is_absolute())
    throw std::invalid_argument("write_temp_file: bad name " + name);
  for (const auto& part : rel) {
    if (part == "..") throw std::invalid_argument("write_temp_file: bad name " + name);
  }
  const fs::path p = fs::path(temp_dir()) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  // Closing flushes first, so the check below also catches errors that appear only when buffered
  // bytes reach the disk, as well as a failed open.
  out.close();
  if (!out) throw std::runtime_error("write_temp_file: cannot write " + p.string());
  return p.string();
}

std::string write_temp_file(const std::string& name, const std::string& content) {
  return write_temp_file(name, std::vector<std::uint8_t>(content.begin(), content.end()));
}

std::vector<sim_command> parse_sim_log(const std::string& text) {
  std::vector<sim_command> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    sim_command c;
    // The last argument turns exceptions off: a malformed line comes back as a discarded value,
    // fails the test, and the lines after it are still parsed.
    c.raw = nlohmann::json::parse(line, nullptr, false);
    if (c.raw.is_discarded()) {
      ADD_FAILURE() << "simulator log line is not JSON: " << line;
      continue;
    }
    c.event = sim_string(c.raw, "event");
    c.dev = sim_string(c.raw, "dev");
    c.cdb_hex = sim_string(c.raw, "cdb");
    c.cdb = from_hex(c.cdb_hex);
    c.dir = sim_string(c.raw, "dir");
    c.len = sim_uint(c.raw, "len");
    c.timeout = sim_uint(c.raw, "timeout");
    c.data_crc32 = sim_string(c.raw, "data_crc32");
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::uint8_t> ucp_run::received(const std::string& dev_path) const {
  // Only the last path component counts: "/dev/sda" reads "sda.img" in the state directory. A
  // missing image gives an empty vector.
  const std::string p = state_dir + "/" + base_name(dev_path) + ".img";
  const std::string s = read_whole(p);
  return {s.begin(), s.end()};
}

std::vector<sim_command> ucp_run::commands(const std::string& dev_path) const {
  std::vector<sim_command> found;
  for (const auto& c : log) {
    // The device must match the logged string exactly; the order of the log is kept.
    if (c.event == "sg_io" && c.dev == dev_path) found.push_back(c);
  }
  return found;
}

std::vector<std::string> ucp_run::cdbs(const std::string& dev_path) const {
  std::vector<std::string> found;
  for (const auto& c : commands(dev_path)) found.push_back(c.cdb_hex);
  return found;
}

ucp_run run_ucodepush(const nlohmann::json& fixture, const std::vector<std::string>& args,
                      const run_options& opts) {
  ucp_run r;
  const std::string program = opts.program.empty() ? ucodepush_path() : opts.program;
  const std::string sim = ucsim_path();
  // Setup problems are recorded as test failures and a partly filled result is returned, so the
  // calling test carries on unless it checks.
  if (program.empty() || !fs::exists(program)) {
    ADD_FAILURE() << "program not built: \"" << program << "\"";
    return r;
  }
  if (sim.empty() || !fs::exists(sim)) {
    ADD_FAILURE() << "simulator not built: \"" << sim << "\"";
    return r;
  }
  const fs::path run_dir = fs::path(temp_dir()) / ("run-" + std::to_string(++g_run_counter));
  fs::create_directories(run_dir);
  const std::string fixture_path = (run_dir / "fixture.json").string();
  const std::string log_path = (run_dir / "commands.log").string();
  {
    // The enclosing scope closes the stream, so the fixture is completely written before the child
    // starts.
    std::ofstream f(fixture_path);
    f << fixture.dump(2) << "\n";
  }
  // Passing the same state_dir to successive runs lets a later run start from what an earlier one
  // left there.
  r.state_dir = opts.state_dir.empty() ? (run_dir / "state").string() : opts.state_dir;
  fs::create_directories(r.state_dir);
  const std::string cwd = opts.cwd.empty() ? temp_dir() : opts.cwd;

  // The environment: ours, less the simulator's own variables, plus them;
  // extra_env entries replace ours of the same name (an extra LD_PRELOAD is
  // loaded before the simulator).
  std::vector<std::string> env;
  // Stops ASan from rejecting a library preloaded ahead of its runtime. Other options are inserted
  // in front, so this setting is parsed last and wins.
  std::string asan = "verify_asan_link_order=0";
  std::string preload = sim;
  // The '=' is kept in the name, so "PATH=" does not match "PATH_X=". Without any '=', npos + 1
  // wraps to 0 and the name is empty.
  auto name_of = [](const std::string& v) { return v.substr(0, v.find('=') + 1); };
  auto overridden = [&](const std::string& v) {
    const std::string n = name_of(v);
    return std::any_of(opts.extra_env.begin(), opts.extra_env.end(),
                       [&](const std::string& x) { return name_of(x) == n; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("UCSIM_", 0) == 0) continue;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      // Options are merged, not replaced: 13 is the length of "ASAN_OPTIONS=", so
      // "ASAN_OPTIONS=a=1" gives "a=1:verify_asan_link_order=0".
      asan.insert(0, v.substr(13) + ":");
      continue;
    }
    if (!overridden(v)) env.push_back(v);
  }
  for (const auto& e : opts.extra_env) {
    if (e.rfind("LD_PRELOAD=", 0) == 0) {
      preload.insert(0, e.substr(11) + " ");
    } else if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan.insert(0, e.substr(13) + ":");
    } else {
      env.push_back(e);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("UCSIM_FIXTURE=" + fixture_path);
  env.push_back("UCSIM_LOG=" + log_path);
  env.push_back("UCSIM_STATE_DIR=" + r.state_dir);
  // These pointers refer into the strings of env, which must not change from here on. Both arrays
  // are built before the fork because the child may not allocate.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  r.argv0 = program;
  r.argv.push_back(program);
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : r.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // Close-on-exec drops the child's spare pipe ends; the dup2 copies on 0 to 2 do not inherit the
  // flag. Otherwise the program would hold the write end of its own input and never see it end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  fd_holder out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]),
      in_r(in_pipe[0]), in_w(in_pipe[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // _exit skips the atexit handlers, so a failed child does not delete the parent's scratch
    // root. Codes 126 (chdir) and 127 (exec) reach the test as r.code.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never report end of file and the loop
  // would run to the deadline.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  // Feed standard input, then read both outputs until they close.
  std::size_t fed = 0;
  if (opts.stdin_text.empty()) in_w.reset();
  // A blocking write of a large input could stall while the child is itself blocked on a full
  // output pipe. Partial writes are tracked in fed.
  if (in_w.fd >= 0) fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool killed = false;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd p[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) p[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) p[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) p[n++] = {in_w.fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The wait is capped at one second, which also keeps the cast in range; a timed-out poll
    // leaves revents at 0 and the deadline is checked again.
    const int rc = poll(p, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP and POLLERR arrive without being requested, so any event leads to a read or write,
      // which then reveals the end or the error.
      if (p[i].revents == 0) continue;
      if (p[i].fd == in_w.fd) {
        const ssize_t w =
            write(in_w.fd, opts.stdin_text.data() + fed, opts.stdin_text.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w < 0 || fed == opts.stdin_text.size()) in_w.reset();
        continue;
      }
      char buf[65536];
      const ssize_t got = read(p[i].fd, buf, sizeof buf);
      std::string& sink = p[i].fd == out_r.fd ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (p[i].fd == out_r.fd) {
          out_r.reset();
        } else {
          err_r.reset();
        }
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention: a child ended by SIGKILL (9) gives 137.
    r.code = 128 + WTERMSIG(status);
  }
  if (killed) ADD_FAILURE() << "program killed after " << opts.timeout_seconds << " s";
  // Read after the child is reaped, so its log entries are complete; no log file means an empty
  // list.
  r.log = parse_sim_log(read_whole(log_path));
  return r;
}

nlohmann::json sim_scsi_drive(const std::string& path) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  return {{"path", path}, {"kind", "scsi"}};
}

nlohmann::json sim_ata_drive(const std::string& path) {
  return {{"path", path}, {"kind", "ata"}};
}

nlohmann::json sim_fixture(const std::vector<nlohmann::json>& drives) {
  return {{"drives", drives}};
}

std::string crc32_hex(const std::vector<std::uint8_t>& data) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, data.data(), static_cast<uInt>(data.size()));
  char buf[9];
  // Zero-padded lower case: the bytes of "123456789" give "cbf43926", and empty data gives
  // "00000000".
  std::snprintf(buf, sizeof buf, "%08lx", c);
  return buf;
}

std::string hex_bytes(const std::vector<std::uint8_t>& data) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", data[i]);
    s += buf;
  }
  return s;
}

// Characters that are not hex digits are skipped, so "3b 05" and "3B05" both give {0x3b, 0x05}. A
// leftover single digit is dropped. A "0x" prefix is not understood: its 0 pairs with the next
// digit.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::vector<std::uint8_t> test_image(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  // An xorshift generator stays at zero once there, so the 1 gives seed 0 a usable start; its
  // first byte is 0x21. A longer image from the same seed begins with the same bytes as a shorter
  // one.
  std::uint32_t x = seed * 2654435761u + 1u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}
