// Runs a program and reports what wait4 saw of it, from a process small
// enough that its own size never shows in the figure: a child's peak RSS
// (ru_maxrss) starts from the peak of the process that forked it, so the
// benchmark programs, which hold their inputs in memory, cannot measure it
// themselves.
//
// Usage: bench_rusage OUT [NAME=VALUE...] -- PROGRAM [ARG...]
// The NAME=VALUE entries are added to the program's environment only. OUT
// gets one line: "<exit status> <max RSS KiB> <user s> <system s>". Exits
// 0 when the figures were written, 1 otherwise.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_rusage OUT [NAME=VALUE...] -- PROGRAM [ARG...]\n");
    return 1;
  }
  int sep = 2;
  while (sep < argc && std::strcmp(argv[sep], "--") != 0) ++sep;
  if (sep + 1 >= argc) {
    std::fprintf(stderr, "bench_rusage: no program after --\n");
    return 1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    for (int i = 2; i < sep; ++i) {
      if (putenv(argv[i]) != 0) _exit(127);
    }
    execv(argv[sep + 1], argv + sep + 1);
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("fopen");
    return 1;
  }
  std::fprintf(out, "%d %ld %ld.%06ld %ld.%06ld\n", status, ru.ru_maxrss,
               static_cast<long>(ru.ru_utime.tv_sec), static_cast<long>(ru.ru_utime.tv_usec),
               static_cast<long>(ru.ru_stime.tv_sec), static_cast<long>(ru.ru_stime.tv_usec));
  return std::fclose(out) == 0 ? 0 : 1;
}
