// fork and execve, standard input fed and both outputs read through pipes
// (or sent where the options say).
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/files.h"

extern char** environ;

namespace {

// Owns one descriptor, with -1 for none. Copying is forbidden because two holders would close the
// same number twice; reset() may be called repeatedly.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f = -1) : fd(f) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  ~fd_holder() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The result points into the strings, so texts must outlive it and stay unchanged. execve needs
// the closing null pointer to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// A pipe whose ends close with their holders.
bool make_pipe(fd_holder& read_end, fd_holder& write_end) {
  int p[2];
  // Close-on-exec keeps the parent's pipe ends out of the started program; otherwise it would hold
  // the write end of its own standard input and never see it end. The copies made by dup2 lose the
  // flag and stay open.
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

int open_output(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// What a redirected output left in a regular file.
std::string file_output(const std::string& path) {
  struct stat st {};
  // Only regular files are read back: a device such as /dev/full would deliver bytes without end.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return read_file(path);
}

}  // namespace

process_result run_process(const process_options& options) {
  process_result r;
  if (options.argv.empty()) {
    ADD_FAILURE() << "run_process: no program";
    return r;
  }
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);

  // The child's descriptors 0, 1 and 2, and the parent's ends of the pipes.
  fd_holder in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  if (!options.stdout_path.empty()) {
    out_w.fd = open_output(options.stdout_path);
  } else if (make_pipe(out_r, out_w) && options.stdout_reader_gone) {
    out_r.reset();  // nobody reads: writes fail with EPIPE (or raise SIGPIPE)
  }
  if (options.stderr_to_stdout) {
    // The child's 2 becomes a copy of its 1.
  } else if (!options.stderr_path.empty()) {
    err_w.fd = open_output(options.stderr_path);
  } else {
    make_pipe(err_r, err_w);
  }
  if (out_w.fd < 0 || (!options.stderr_to_stdout && err_w.fd < 0)) {
    ADD_FAILURE() << "cannot set up the outputs: " << std::strerror(errno);
    return r;
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_mib) << 20;
  rlimit file_limit{};
  file_limit.rlim_cur = file_limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);

  // A program that ends before it has read its input closes the pipe; the
  // write that finds it closed must fail (EPIPE), not kill the test.
  signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. The program starts
    // with default signal actions and nothing blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.signal_when.to_group) setpgid(0, 0);
    dup2(in_r.fd, 0);
    dup2(out_w.fd, 1);
    dup2(options.stderr_to_stdout ? out_w.fd : err_w.fd, 2);
    if (options.address_space_mib != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    if (options.file_size_limit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &file_limit) != 0) _exit(126);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (options.signal_when.to_group) setpgid(pid, pid);  // whichever of the two comes first
  out_w.reset();
  err_w.reset();
  in_r.reset();

  // Feed standard input, then read the outputs until they close.
  std::size_t fed = 0;
  if (options.stdin_text.empty()) in_w.reset();
  if (in_w.fd >= 0) fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;
  bool signal_due = options.signal_when.signo != 0 || options.signal_when.action;
  bool exited = false;
  int status = 0;
  while (out_r.fd >= 0 || err_r.fd >= 0 || (signal_due && !exited)) {
    if (signal_due &&
        read_file(options.signal_when.file).find(options.signal_when.text) != std::string::npos) {
      if (options.signal_when.action) options.signal_when.action();
      if (options.signal_when.signo != 0) {
        kill(options.signal_when.to_group ? -pid : pid, options.signal_when.signo);
      }
      signal_due = false;
    }
    if (out_r.fd < 0 && err_r.fd < 0) {
      // No output to wait for: watch the program itself.
      exited = waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) usleep(10000);
      if (std::chrono::steady_clock::now() < deadline) continue;
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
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
    const int rc = poll(p, n, static_cast<int>(std::min<long long>(left, signal_due ? 10 : 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == in_w.fd) {
        const ssize_t w =
            write(in_w.fd, options.stdin_text.data() + fed, options.stdin_text.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w < 0 || fed == options.stdin_text.size()) in_w.reset();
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
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    r.code = 128 + r.signal;
  }
  if (!options.stdout_path.empty()) r.out = file_output(options.stdout_path);
  if (!options.stderr_path.empty()) r.err = file_output(options.stderr_path);
  if (killed) ADD_FAILURE() << argv[0] << " killed after " << options.timeout_seconds << " s";
  return r;
}
