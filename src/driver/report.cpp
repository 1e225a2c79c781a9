// The report (--report FILE): JSON Lines, one drive record per drive handled,
// written and flushed at the drive's outcome, and the run record last.
// docs/report.md describes the records; docs/report.schema.json is their
// schema.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/driver.h"

namespace {

using record = nlohmann::ordered_json;

constexpr int REPORT_VERSION = 1;

const char* kind_name(drive_type t) {
  if (t == DRIVE_ATA) return "ata";
  return t == DRIVE_ATA_VENDOR ? "ata-vendor" : "scsi";
}

// A drive's text without the C-locale white space around it (INQUIRY
// fields are padded).
std::string trimmed(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && is_c_space(text[first])) ++first;
  while (last > first && is_c_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

template <typename T>
record value_or_null(const std::optional<T>& v) {
  return v ? record(*v) : record(nullptr);
}

// One reported fact: {"value": ..., "source": ...}, the value null when
// nothing reported it.
template <typename T>
record fact(const reported<T>& r) {
  return {{"value", r.value ? record(*r.value) : record(nullptr)},
          {"source", limit_source_name(r.source)}};
}

record fact(const reported<activation_event>& r) {
  record v = nullptr;
  if (r.value) v = *r.value == ACTIVATES_AFTER_RESET ? "after-reset" : "before-completion";
  return {{"value", v}, {"source", limit_source_name(r.source)}};
}

// What the drive and the host path reported, each limit with its source.
record capabilities_of(const drive_limits& l) {
  record c;
  c["download_microcode"] = fact(l.download_microcode);
  c["offsets_method"] = fact(l.offsets_method);
  c["segment_min_blocks"] = fact(l.min_blocks);
  c["segment_max_blocks"] = fact(l.max_blocks);
  c["deferred_download"] = fact(l.deferred_download);
  c["write_buffer"] = fact(l.write_buffer);
  c["write_buffer_timeout_s"] = fact(l.timeout_s);
  c["activation"] = fact(l.activation);
  c["offset_boundary"] = fact(l.offset_boundary);
  c["buffer_capacity_bytes"] = fact(l.buffer_capacity);
  c["host_max_transfer_bytes"] = fact(l.host_max_bytes);
  return c;
}

// Says once, on standard error, that the report lost a line (errno tells
// why), and ends its writing. Standard output is flushed first to keep a
// merged log in order, while it is still open.
void report_lost(report_writer& report) {
  const int reason = errno != 0 ? errno : EIO;
  report.failed = true;
  if (!report.stdout_closed) std::fflush(stdout);
  std::fprintf(stderr, "Error: the report could not be written: %s\n", std::strerror(reason));
}

// Where a record written now begins in a regular file (its end, when the
// file is appended to), or -1 for anything else.
off_t record_start(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) return st.st_size;
  return lseek(fd, 0, SEEK_CUR);
}

// Writes one record as one line, in one write: a line is in the report
// whole or not at all. A write the file takes only in part (a full disk, a
// file size limit) is cut back to the end of the last whole record; the
// failure is said once, and the report is then written no more.
void write_record(report_writer& report, const record& r) {
  if (report.fd < 0 || report.failed) return;
  // Bytes of a drive's texts that are not UTF-8 become U+FFFD: every line
  // stays JSON.
  const std::string line = r.dump(-1, ' ', false, record::error_handler_t::replace) + "\n";
  const off_t start = record_start(report.fd);
  std::size_t done = 0;
  errno = 0;
  while (done < line.size()) {
    const ssize_t n = write(report.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == line.size()) return;
  const int reason = errno;
  if (done > 0 && start >= 0 && ftruncate(report.fd, start) == 0) lseek(report.fd, start, SEEK_SET);
  errno = reason;
  report_lost(report);
}

// A device is never a report, save the memory devices that discard or
// refuse what is written (/dev/null, /dev/zero, /dev/full) and terminals:
// a disk would take the records as its data, an sg node as commands.
// Before the open (fd < 0) a node of the terminal majors (the virtual
// consoles and serial lines, /dev/tty, the pseudo-terminals) may be one;
// the open descriptor tells.
bool is_report_device(const struct stat& st, int fd) {
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return false;
  if (S_ISBLK(st.st_mode)) return true;
  constexpr unsigned MEM_MAJOR = 1, NULL_MINOR = 3, ZERO_MINOR = 5, FULL_MINOR = 7;
  constexpr unsigned TTY_MAJOR = 4, TTYAUX_MAJOR = 5, PTS_MAJOR_FIRST = 136, PTS_MAJOR_LAST = 143;
  const unsigned maj = major(st.st_rdev);
  const unsigned min = minor(st.st_rdev);
  if (maj == MEM_MAJOR && (min == NULL_MINOR || min == ZERO_MINOR || min == FULL_MINOR)) {
    return false;
  }
  if (fd >= 0) return isatty(fd) != 1;
  return maj != TTY_MAJOR && maj != TTYAUX_MAJOR && (maj < PTS_MAJOR_FIRST || maj > PTS_MAJOR_LAST);
}

// Why the report may not be written to what st describes (how the refusal
// names it), or null: a device, an input of the run, the run's standard
// error. A report that is standard output (to_stdout) sends the run's text
// to standard error, which must then be another file; one that is not
// would share standard output's file with the run's text.
const char* report_refusal(const run_files& files, const struct stat& st, int fd, bool to_stdout) {
  if (is_report_device(st, fd)) return "a device";
  const std::optional<file_id> id = file_identity(st);
  if (const char* input = files.input_named(id)) return input;
  if (same_file(id, files.standard_error)) return "the run's standard error";
  if (!to_stdout && same_file(id, files.standard_output)) return "the run's standard output";
  return nullptr;
}

void report_open_error(const std::string& path) {
  const int reason = errno;  // flushing may change it
  std::fflush(stdout);
  errno = reason;
  std::perror(("--report " + path).c_str());
}

bool refuse_report(const std::string& path, const char* why) {
  say_output_refused(stderr, "--report " + path, why);
  return false;
}

// Opens the report's file without emptying it; *created tells whether this
// open made it.
int open_report_file(const std::string& path, bool* created) {
  // Non-blocking only for the open: a FIFO without a reader is an error
  // (ENXIO) rather than a wait.
  constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), FLAGS | O_CREAT | O_EXCL, 0644);
  *created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), FLAGS);
  return fd;
}

// How the report's descriptor came: standard output kept for it, or a file
// this run opened (and perhaps created).
struct report_origin {
  bool to_stdout;
  bool created;
};

// Takes the open descriptor as the report once it is judged, the inputs
// looked up again (a name of one may lead to a file just created): refused
// (a file this run created is removed again), or taken. Only then is a
// regular file of its own emptied and its writes made blocking; standard
// output is written where it stands, after what it already holds.
bool take_report(const run_settings& s, run_files& files, report_writer& report, int fd,
                 report_origin origin) {
  const std::string& path = *s.report_file;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    report_open_error(path);
    close(fd);
    return false;
  }
  if (const char* why = report_refusal(files, st, fd, origin.to_stdout); why != nullptr) {
    close(fd);
    if (origin.created) unlink(path.c_str());
    return refuse_report(path, why);
  }
  if (!origin.to_stdout) {
    const int flags = fcntl(fd, F_GETFL);
    if ((S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      report_open_error(path);
      close(fd);
      return false;
    }
  }
  report.fd = fd;
  files.report = file_identity(st);
  report.dry_run = s.dry_run;
  if (origin.to_stdout && report.stdout_was_closed) {
    errno = EBADF;
    report_lost(report);
  }
  return true;
}

}  // namespace

bool route_report(const run_settings& s, const run_files& files, report_writer& report,
                  bool stdout_was_closed) {
  const std::string& path = *s.report_file;
  if (path != "-" && !same_file(path_identity(path), files.standard_output)) return false;
  report.stdout_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (report.stdout_fd < 0) return false;
  dup2(STDERR_FILENO, STDOUT_FILENO);
  report.stdout_was_closed = stdout_was_closed;
  return true;
}

bool open_report(const run_settings& s, run_files& files, report_writer& report) {
  const std::string& path = *s.report_file;
  if (report.stdout_fd >= 0) {
    const int fd = report.stdout_fd;
    report.stdout_fd = -1;
    return take_report(s, files, report, fd, {true, false});
  }
  if (path == "-") {  // standard output could not be kept
    report_open_error(path);
    return false;
  }
  // What is there is judged before it is opened (opening a device can
  // already act on it), and again on the descriptor.
  if (struct stat st{}; stat(path.c_str(), &st) == 0) {
    if (const char* why = report_refusal(files, st, -1, false); why != nullptr) {
      return refuse_report(path, why);
    }
  }
  bool created = false;
  const int fd = open_report_file(path, &created);
  if (fd < 0) {
    report_open_error(path);
    return false;
  }
  return take_report(s, files, report, fd, {false, created});
}

void report_drive(report_writer& report, const drive_facts& f) {
  if (report.fd < 0 || !f.outcome) return;
  const bool id = f.identified;
  record r;
  r["version"] = REPORT_VERSION;
  r["record"] = "drive";
  r["device"] = f.device;
  r["kind"] = id ? record(kind_name(f.kind)) : record(nullptr);
  r["vendor"] = id ? record(trimmed(f.vendor)) : record(nullptr);
  r["model"] = id ? record(trimmed(f.model)) : record(nullptr);
  r["serial"] = id ? record(trimmed(f.serial)) : record(nullptr);
  r["revision"] = id ? record(trimmed(f.revision)) : record(nullptr);
  r["long_revision"] = value_or_null(f.long_revision);
  r["method"] =
      f.write_buffer ? record(*f.write_buffer ? "write-buffer" : "ata-download") : record(nullptr);
  r["mode"] = value_or_null(f.mode);
  r["segment_bytes"] = value_or_null(f.segment_bytes);
  r["transfers"] = f.transfers;
  r["bytes_sent"] = f.bytes_sent;
  r["planned_transfers"] = value_or_null(f.planned_transfers);
  r["image"] = value_or_null(f.image);
  r["image_sha256"] = value_or_null(f.image_sha256);
  r["dry_run"] = report.dry_run;
  const outcome_info& outcome = outcome_row(*f.outcome);
  r["outcome"] = outcome.report_name;
  r["exit_code"] = outcome.exit_code;
  r["revision_after"] = f.revision_after ? record(trimmed(*f.revision_after)) : record(nullptr);
  r["message"] = value_or_null(f.message);
  r["capabilities"] = capabilities_of(f.capabilities);
  r["reset_needed"] = value_or_null(f.reset_needed);
  ++report.drives;
  ++report.counts[*f.outcome];
  write_record(report, r);
}

int finish_report(report_writer& report, int exit_code, int code_after_lost) {
  if (report.stdout_fd >= 0) close(report.stdout_fd);  // kept, but the run ended before the report
  report.stdout_fd = -1;
  if (report.fd < 0) return exit_code;
  report.stdout_closed = true;  // the run's end has settled it
  // Counted by report name, in the order of the outcomes; the worst is the
  // most severe name counted.
  record counts = record::object();
  const outcome_info* worst = nullptr;
  for (std::size_t i = 0; i < OUTCOME_COUNT; ++i) {
    if (report.counts[i] == 0) continue;
    const outcome_info& o = outcome_row(static_cast<drive_outcome>(i));
    const std::size_t before =
        counts.contains(o.report_name) ? counts[o.report_name].get<std::size_t>() : 0;
    counts[o.report_name] = before + report.counts[i];
    if (worst == nullptr || o.severity > worst->severity) worst = &o;
  }
  record r;
  r["version"] = REPORT_VERSION;
  r["record"] = "run";
  r["drives"] = report.drives;
  r["counts"] = counts;
  r["worst"] = worst != nullptr ? record(worst->report_name) : record(nullptr);
  r["exit_code"] = exit_code;
  r["dry_run"] = report.dry_run;
  write_record(report, r);
  errno = 0;
  const int fd = report.fd;
  report.fd = -1;
  if (close(fd) != 0 && !report.failed) report_lost(report);
  return report.failed ? code_after_lost : exit_code;
}
