// The report (--report FILE): JSON Lines, one drive record per drive handled,
// written and flushed at the drive's outcome, and the run record last.
// docs/report.md describes the records; docs/report.schema.json is their
// schema.
#include <fcntl.h>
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
constexpr std::size_t OUTCOMES = OUTCOME_NEEDS_UPDATE + 1;

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The report of the run: its file while it is open, whether a write failed,
// and the drive records written so far, counted by outcome.
struct report_state {
  std::unique_ptr<std::FILE, file_closer> file;
  bool failed = false;
  bool dry_run = false;
  std::size_t drives = 0;
  std::array<std::size_t, OUTCOMES> counts{};
};

report_state report;

const char* outcome_name(drive_outcome o) {
  switch (o) {
    case OUTCOME_LISTED:
      return "listed";
    case OUTCOME_UPDATED:
      return "updated";
    case OUTCOME_UP_TO_DATE:
      return "up-to-date";
    case OUTCOME_NO_RULE:
      return "no-rule";
    case OUTCOME_MODEL_NOT_IN_RULES:
      return "model-not-in-rules";
    case OUTCOME_REVISION_NOT_IN_RULES:
      return "revision-not-in-rules";
    case OUTCOME_SKIPPED:
      return "skipped";
    case OUTCOME_FAILED:
      return "failed";
    case OUTCOME_DEFERRED:
      return "deferred";
    case OUTCOME_ACTIVATED:
      return "activated";
    case OUTCOME_PLANNED:
      return "planned";
    case OUTCOME_NOTHING_DEFERRED:
      return "nothing-deferred";
    case OUTCOME_NEEDS_UPDATE:
      return "needs-update";
  }
  return "failed";
}

// How bad an outcome is for the run record's "worst": higher is worse.
int severity(drive_outcome o) {
  switch (o) {
    case OUTCOME_UPDATED:
      return 0;
    case OUTCOME_ACTIVATED:
      return 1;
    case OUTCOME_LISTED:
      return 2;
    case OUTCOME_SKIPPED:
      return 3;
    case OUTCOME_UP_TO_DATE:
      return 4;
    case OUTCOME_DEFERRED:
      return 5;
    case OUTCOME_PLANNED:
      return 6;
    case OUTCOME_NEEDS_UPDATE:
      return 7;
    case OUTCOME_NO_RULE:
      return 8;
    case OUTCOME_MODEL_NOT_IN_RULES:
      return 9;
    case OUTCOME_REVISION_NOT_IN_RULES:
      return 10;
    case OUTCOME_NOTHING_DEFERRED:
      return 11;
    case OUTCOME_FAILED:
      return 12;
  }
  return 12;
}

const char* kind_name(drive_type t) {
  switch (t) {
    case DRIVE_ATA:
      return "ata";
    case DRIVE_ATA_VENDOR:
      return "ata-vendor";
    case DRIVE_SCSI:
      break;
  }
  return "scsi";
}

// A drive's text without the blanks around it (INQUIRY fields are padded).
std::string trimmed(std::string text) {
  const char* blanks = " \t\n\v\f\r";
  const std::size_t last = text.find_last_not_of(blanks);
  text.erase(last == std::string::npos ? 0 : last + 1);
  text.erase(0, text.find_first_not_of(blanks));
  return text;
}

template <typename T>
record value_or_null(const std::optional<T>& v) {
  return v ? record(*v) : record(nullptr);
}

// Writes one record as one line and flushes it. A failure is said once; the
// report is then written no more.
void write_record(const record& r) {
  if (!report.file || report.failed) return;
  // Bytes of a drive's texts that are not UTF-8 become U+FFFD: every line
  // stays JSON.
  const std::string line = r.dump(-1, ' ', false, record::error_handler_t::replace) + "\n";
  std::FILE* f = report.file.get();
  errno = 0;
  const bool written = std::fputs(line.c_str(), f) >= 0 && std::fflush(f) == 0 && !std::ferror(f);
  if (written) return;
  const int reason = errno != 0 ? errno : EIO;
  report.failed = true;
  std::fflush(stdout);
  std::fprintf(stderr, "Error: the report could not be written: %s\n", std::strerror(reason));
}

}  // namespace

bool open_report(const std::string& path, bool dry_run) {
  // Non-blocking only for the open: a FIFO without a reader is an error
  // (ENXIO) rather than a wait; the writes then block as on any file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  std::FILE* f = nullptr;
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) f = fdopen(fd, "w");
    if (f == nullptr) {
      const int saved = errno;
      close(fd);
      errno = saved;
    }
  }
  if (f == nullptr) {
    const int reason = errno;  // flushing may change it
    std::fflush(stdout);
    errno = reason;
    std::perror(("--report " + path).c_str());
    return false;
  }
  report.file.reset(f);
  report.dry_run = dry_run;
  return true;
}

bool report_open() {
  return report.file != nullptr;
}

bool report_failed() {
  return report.failed;
}

void report_drive(const drive_facts& f) {
  if (!report.file || !f.outcome) return;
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
  r["outcome"] = outcome_name(*f.outcome);
  r["exit_code"] = f.exit_code;
  r["revision_after"] = f.revision_after ? record(trimmed(*f.revision_after)) : record(nullptr);
  r["message"] = value_or_null(f.message);
  ++report.drives;
  ++report.counts[*f.outcome];
  write_record(r);
}

int finish_report(int exit_code, int code_after_lost) {
  if (!report.file) return exit_code;
  record counts = record::object();
  std::optional<drive_outcome> worst;
  for (std::size_t i = 0; i < OUTCOMES; ++i) {
    if (report.counts[i] == 0) continue;
    const auto o = static_cast<drive_outcome>(i);
    counts[outcome_name(o)] = report.counts[i];
    if (!worst || severity(o) > severity(*worst)) worst = o;
  }
  record r;
  r["version"] = REPORT_VERSION;
  r["record"] = "run";
  r["drives"] = report.drives;
  r["counts"] = counts;
  r["worst"] = worst ? record(outcome_name(*worst)) : record(nullptr);
  r["exit_code"] = exit_code;
  r["dry_run"] = report.dry_run;
  write_record(r);
  errno = 0;
  if (std::fclose(report.file.release()) != 0 && !report.failed) {
    const int reason = errno != 0 ? errno : EIO;
    report.failed = true;
    std::fflush(stdout);
    std::fprintf(stderr, "Error: the report could not be written: %s\n", std::strerror(reason));
  }
  return report.failed ? code_after_lost : exit_code;
}
