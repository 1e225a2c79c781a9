// A run's outputs against its inputs: the one place that decides whether
// something the run writes (the report, standard output, standard error) is
// something it reads (the firmware file, the rules file, an image a rule
// names), compared as the kernel knows files, by device and inode, so that
// no other name (a hard link, a symbolic link, /proc/self/fd/N, /dev/stdout)
// gets past it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "driver/driver.h"

namespace {

constexpr const char* FIRMWARE_FILE = "the firmware file of this run";
constexpr const char* RULES_FILE = "the rules file of this run";
constexpr const char* RULE_IMAGE = "an image named by the rules of this run";

// /dev/null takes the place of standard descriptor `fd` (open or not).
void point_at_null(int fd) {
  const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null_fd < 0 || null_fd == fd) return;  // the lowest free one: already in its place
  dup2(null_fd, fd);
  close(null_fd);
}

}  // namespace

bool same_file(const std::optional<file_id>& a, const std::optional<file_id>& b) {
  return a && b && a->dev == b->dev && a->ino == b->ino;
}

std::optional<file_id> file_identity(const struct stat& st) {
  // Devices are told apart by what they are, not by their node: every
  // /dev/null is the same sink, and a run may write to it twice.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::nullopt;
  return file_id{st.st_dev, st.st_ino};
}

std::optional<file_id> path_identity(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? file_identity(st) : std::nullopt;
}

std::optional<file_id> fd_identity(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? file_identity(st) : std::nullopt;
}

unsigned stand_in_for_closed_descriptors() {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    point_at_null(fd);
    closed |= 1U << fd;
  }
  return closed;
}

run_files run_files_of(const run_settings& s, const std::vector<std::string>& rule_images) {
  run_files files;
  // With a rules file the -f file is ignored: it is not read.
  if (s.fw_file && !s.cfs_file) files.inputs.push_back({*s.fw_file, FIRMWARE_FILE});
  if (s.cfs_file) files.inputs.push_back({*s.cfs_file, RULES_FILE});
  for (const std::string& image : rule_images) files.inputs.push_back({image, RULE_IMAGE});
  files.standard_output = fd_identity(STDOUT_FILENO);
  files.standard_error = fd_identity(STDERR_FILENO);
  return files;
}

const char* run_files::input_named(const std::optional<file_id>& output) const {
  if (!output) return nullptr;
  // Looked up now, by name: a name may have come to stand for the output
  // since the run began (a link to a report it has just created).
  for (const run_input& in : inputs) {
    if (same_file(path_identity(in.name), output)) return in.what;
  }
  return nullptr;
}

const char* run_files::output_named(int fd) const {
  const std::optional<file_id> input = fd_identity(fd);
  if (same_file(input, report)) return "the report of this run";
  if (same_file(input, standard_output)) return "the run's standard output";
  if (same_file(input, standard_error)) return "the run's standard error";
  return nullptr;
}

void say_output_refused(std::FILE* to, const std::string& output, const char* what) {
  if (to != stdout) std::fflush(stdout);
  std::fprintf(to, "Error: %s is %s; nothing was written to it\n", output.c_str(), what);
}

bool streams_clear_of_inputs(const run_files& files) {
  const char* output = files.input_named(files.standard_output);
  const char* error = files.input_named(files.standard_error);
  if (output == nullptr && error == nullptr) return true;
  // Said on the other stream; when both are inputs, nowhere. Then the
  // stream that is an input writes to /dev/null: not even the final
  // newline lands on it.
  if (error == nullptr) {
    say_output_refused(stderr, "standard output", output);
  } else if (output == nullptr) {
    say_output_refused(stdout, "standard error", error);
  }
  std::fflush(stdout);
  if (output != nullptr) point_at_null(STDOUT_FILENO);
  if (error != nullptr) point_at_null(STDERR_FILENO);
  return false;
}
