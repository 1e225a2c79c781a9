// The download step of one drive: the model match of model mode, the
// firmware file, the plan (made once, for the real run and the dry run
// alike), the sending and the readiness check after a SCSI download.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ata/ata.h"
#include "driver/driver.h"
#include "sg/sg.h"

namespace {

constexpr const char* DOWNLOAD_FAILED = "FW Download FAILED";

// Opens the firmware file for reading without blocking on a FIFO or a
// device: only a regular file is a firmware image.
file_holder open_firmware(const char* name) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file_holder(f);
}

// The image's SHA-256 in lower-case hex, or none when it cannot be computed.
std::optional<std::string> sha256_hex(const std::uint8_t* data, std::size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 0x0F]);
  }
  return hex;
}

// The file's length, judged before a byte of it is read: a regular file.
// Returns false after the message.
bool image_length(std::FILE* file, std::uint64_t* len) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) {
    std::perror("fstat");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::puts("Error: the fw file is not a regular file");
    return false;
  }
  *len = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// The image read whole, or none after the message.
std::unique_ptr<std::uint8_t[]> read_image(std::FILE* file, std::uint32_t len) {
  std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[len]);
  if (!image) {
    errno = ENOMEM;
    std::perror("malloc");
    return nullptr;
  }
  if (std::fread(image.get(), 1, len, file) < len) {
    std::puts("Error: couldn't read the fw file");
    return nullptr;
  }
  return image;
}

// What the plan will send, for the report.
void note_plan(const download_plan& p, drive_facts& f) {
  if (!p.method_known) return;
  f.write_buffer = p.write_buffer;
  f.mode = p.transfers.mode;
  if (p.stop != STOP_NONE) return;
  f.segment_bytes = p.transfers.whole_image ? 0 : p.transfers.transfer_bytes;
  f.planned_transfers = p.transfers.transfers;
}

// Carries out the plan. Stop signals are held from the first transfer on.
// Returns 0, or -1 on any failure (after its message); what the drive took
// goes into f and `carried`.
int send_download(int fd, const char* dev, const drive_identity& id, const download_plan& p,
                  const std::uint8_t* image, drive_facts& f, stop_signal_hold& hold,
                  transfer_tally& carried) {
  hold.arm();  // until the drive's outcome: no signal cuts a download short
  const int rc = p.write_buffer
                     ? write_buffer_transfers(fd, p.transfers, image, &carried)
                     : ata_download_transfers(ata_target(fd, id), p.transfers, image, &carried);
  f.transfers = carried.transfers;
  f.bytes_sent = carried.bytes;
  if (carried.short_bytes != 0) {
    // Answered GOOD, but the residual count says bytes did not move.
    std::printf("Error: %lu bytes of the transfer at offset %lu did not reach %s\n",
                static_cast<unsigned long>(carried.short_bytes),
                static_cast<unsigned long>(carried.short_offset), dev);
  }
  return rc < 0 ? -1 : 0;
}

// The dry run's line of the limits its plan was judged by, and the timeout
// of each command when it is planned.
void print_dry_run_limits(const char* dev, const drive_limits& l, const download_plan& p) {
  std::printf("Dry run: limits of %s: %s", dev, describe_limits(l).c_str());
  if (p.stop == STOP_NONE) {
    std::printf("; timeout %lu s per command",
                static_cast<unsigned long>(p.transfers.timeout_ms / 1000));
  }
  std::putchar('\n');
}

// What the download came to: the drive's own account where it gave one
// (DOWNLOAD MICROCODE's COUNT), else what the mode asks for. WRITE BUFFER
// mode 0Eh and subcommand 0Eh save the image for the next activation, so
// the revision has not changed yet.
drive_outcome download_outcome(const transfer_plan& t, const transfer_tally& carried) {
  if (carried.account == ACCOUNT_APPLIED) return OUTCOME_UPDATED;
  if (carried.account == ACCOUNT_SAVED) return OUTCOME_DEFERRED;
  return t.mode == ATA_DL_OFFSETS_DEFER ? OUTCOME_DEFERRED : OUTCOME_UPDATED;
}

// The dry run's plan line.
void print_plan(const char* fw, const char* dev, const transfer_plan& t, bool write_buffer) {
  const char* method = write_buffer ? "WRITE BUFFER mode" : "DOWNLOAD MICROCODE subcommand";
  const auto count = static_cast<unsigned long long>(t.transfers);
  std::printf("Dry run: would send %s to %s by %s %02Xh in %llu transfer%s of %llu bytes", fw, dev,
              method, static_cast<unsigned>(t.mode), count, count == 1 ? "" : "s",
              static_cast<unsigned long long>(t.transfer_bytes));
  if (!t.whole_image) std::printf(" (%lu bytes)", static_cast<unsigned long>(t.len));
  std::putchar('\n');
}

}  // namespace

bool model_selects(const run_settings& s, run_state& st, const char* dev,
                   const drive_identity& id) {
  // Both sides upper-cased: -m is, and SATA models often hold small letters.
  if (*s.model_number != upper_ascii(id.full_model)) {
    std::printf("%s: \"%s\" No model number match; skipping\n", dev, id.full_model);
    return false;
  }
  // A deferred download stays segmented: --defer is never turned into a whole one.
  if (id.drive_type == DRIVE_SCSI && !s.defer) st.whole_image_ata = true;
  return true;
}

drive_outcome flash_drive(const run_settings& s, const run_state& st, int fd, const char* dev,
                          const drive_identity& id, const std::string& fw_file, drive_facts& f,
                          stop_signal_hold& hold) {
  const char* fw = fw_file.c_str();
  f.image = fw_file;
  const file_holder file = open_firmware(fw);
  if (!file) {
    const int reason = errno;  // printing may change it
    f.message = print_line("Couldn't open file %s needed for %s", fw, dev);
    std::fflush(stdout);
    errno = reason;
    std::perror("fopen");
    return OUTCOME_NO_FILE;
  }
  if (!s.dry_run) std::printf("Flashing microcode file %s to %s\n", fw, dev);
  // A dry run's record keeps the reason it could not be sent, when one was
  // given; the printed lines stay as they are.
  const auto failed = [&](const std::string& reason = {}) {
    std::string line = s.dry_run ? print_line("Dry run: %s could not be sent to %s", fw, dev)
                                 : print_line("%s", DOWNLOAD_FAILED);
    if (s.dry_run && !reason.empty()) line = reason;
    f.message = std::move(line);
    return OUTCOME_FAILED;
  };
  // Not a byte of an output of the run is read as firmware.
  const char* output = st.files != nullptr ? st.files->output_named(fileno(file.get())) : nullptr;
  if (output != nullptr) {
    std::string refused = print_line("Error: %s is %s; nothing was read from it", fw, output);
    failed();
    f.message = std::move(refused);
    return OUTCOME_FAILED;
  }

  std::uint64_t len = 0;
  if (!image_length(file.get(), &len)) return failed();
  // Asked before anything is sent: what the drive and the host path can take.
  const download_method method = choose_download_method(s, id, st);
  const bool deferred = !method.write_buffer && method.mode == ATA_DL_OFFSETS_DEFER;
  f.capabilities = read_drive_limits(fd, id, {method.write_buffer, true, deferred});
  // The plan is judged from the length and those limits alone: an image the
  // method or the drive cannot take is never read. The method's notices
  // come once the image is read.
  const download_plan plan = plan_download(s, id, st, len, f.capabilities);
  note_plan(plan, f);
  if (s.dry_run) print_dry_run_limits(dev, f.capabilities, plan);
  // The refusal's line goes into a dry run's record.
  if (plan.stop != STOP_NONE) return failed(print_plan_notices(plan, id, len, dev, f.capabilities));
  const std::unique_ptr<std::uint8_t[]> image = read_image(file.get(), plan.transfers.len);
  if (!image) return failed();
  print_plan_notices(plan, id, len, dev, f.capabilities);
  if (s.report_file || audit_log_open())
    f.image_sha256 = sha256_hex(image.get(), plan.transfers.len);

  if (s.dry_run) {
    print_plan(fw, dev, plan.transfers, plan.write_buffer);
    return OUTCOME_PLANNED;
  }
  transfer_tally carried{};
  if (send_download(fd, dev, id, plan, image.get(), f, hold, carried) < 0) {
    f.message = print_line("%s", DOWNLOAD_FAILED);
    return OUTCOME_FAILED;
  }
  return download_outcome(plan.transfers, carried);
}

void check_readiness(int fd) {
  sleep(1);
  if (send_tur(fd) < 0) std::puts("WARNING: TEST UNIT READY cmd after MICROCODE DL failed");
}
