// ktlock PATH: the guest's stand-in for another run of ucodepush holding a
// drive. Opens PATH (created when missing, as the program creates a
// drive's lock file in /run/lock) and takes the program's lock on it, an
// exclusive non-blocking flock, then leaves the lock to a child process
// and exits 0 with the child's pid on standard output. The lock is held
// when this returns; the child keeps it until it is killed (the lock goes
// with its last descriptor of the open file, as flock(2) describes). Exit 1
// with a perror message when PATH does not open, the lock is taken, or the
// child cannot be started.
//
// busybox, the guest's shell, has no flock applet; run-kernel-test builds
// this file for the guest.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ktlock PATH\n");
    return 1;
  }
  const int fd = open(argv[1], O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    perror("flock");
    return 1;
  }
  // Flushed before the fork, so that nothing buffered is written twice.
  fflush(stdout);
  const pid_t holder = fork();
  if (holder < 0) {
    perror("fork");
    return 1;
  }
  if (holder == 0) {
    // The holder lets go of the caller's output (a command substitution
    // waits for its end) and waits for its signal.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    for (;;) pause();
  }
  printf("%d\n", (int)holder);
  return fflush(stdout) == 0 ? 0 : 1;
}
