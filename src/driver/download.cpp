// The download step of one drive: the model match of model mode, the
// firmware file, the decisions of the download (made once, for the real run
// and the dry run alike), the sending and the readiness check after a SCSI
// download.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "ata/ata.h"
#include "driver/driver.h"
#include "sg/sg.h"

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_holder = std::unique_ptr<std::FILE, file_closer>;

constexpr std::uint8_t WB_MODE_DOWNLOAD_SAVE = 5;  // SPC: download microcode, save, activate
constexpr std::uint8_t WB_MODE_DOWNLOAD_OFFSETS_SAVE = 7;  // SPC: ... with offsets, save, activate
constexpr std::uint8_t WB_MODE_DOWNLOAD_OFFSETS_DEFER = 0x0E;  // SPC: ... save, defer activation
static_assert(WB_MODE_DOWNLOAD_OFFSETS_DEFER == ATA_DL_OFFSETS_DEFER,
              "a deferred download is 0Eh in both methods");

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

// What a download sends, decided once for the real run and the dry run.
struct download_decision {
  bool write_buffer = false;
  std::uint8_t mode = 0;  // WRITE BUFFER mode or DOWNLOAD MICROCODE subcommand
  std::uint8_t segment_blocks = 0;
  std::uint32_t len = 0;
  download_plan plan{};
  bool whole_image = false;  // one command carries the whole image
  std::unique_ptr<std::uint8_t[]> image;
};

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

// The decisions of a download: the file (a regular file within the
// program's limit), the method with its notices, no ATA PASS-THROUGH to a
// device that is not a disk, the mode, the plan and its check, all judged
// from the file's size before the image is read; then the image read.
// Returns false after the message of the first that fails. The method and
// the plan go into f as they are known.
bool decide_download(const run_settings& s, std::FILE* file, const drive_identity& id,
                     download_decision& d, drive_facts& f) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) {
    std::perror("fstat");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    std::puts("Error: the fw file is not a regular file");
    return false;
  }
  // The image length is a signed 32-bit value; WRITE BUFFER and DOWNLOAD
  // MICROCODE could not address more anyway.
  if (st.st_size > INT32_MAX) {
    std::printf("Error: the fw file is too large (%lld bytes; 2 GiB or more)\n",
                static_cast<long long>(st.st_size));
    return false;
  }
  d.len = static_cast<std::uint32_t>(st.st_size);
  d.segment_blocks = s.segment_size;

  // The method and its limits, judged from the size: an image the method
  // cannot carry is never read.
  d.write_buffer = choose_write_buffer(s.force_wb | s.force_ata, id.drive_type);
  if (d.write_buffer) {
    d.mode = s.defer                 ? WB_MODE_DOWNLOAD_OFFSETS_DEFER
             : d.segment_blocks != 0 ? WB_MODE_DOWNLOAD_OFFSETS_SAVE
                                     : WB_MODE_DOWNLOAD_SAVE;
  } else {
    d.mode = s.dl_mode;
  }
  f.write_buffer = d.write_buffer;
  f.mode = d.mode;
  if (refuse_pass_through(d.write_buffer, id.device_type)) return false;
  const int checked = d.write_buffer ? check_write_buffer_plan(d.mode, d.segment_blocks, d.len)
                                     : check_ata_download_plan(d.mode, d.segment_blocks, d.len);
  if (checked < 0) return false;
  d.plan = d.write_buffer ? write_buffer_plan(d.mode, d.segment_blocks, d.len)
                          : ata_download_plan(d.mode, d.segment_blocks, d.len);
  d.whole_image =
      d.write_buffer ? is_whole_image_write_buffer(d.mode) : is_whole_image_ata_download(d.mode);
  f.segment_bytes = d.whole_image ? 0 : d.plan.transfer_bytes;
  f.planned_transfers = d.plan.transfers;

  d.image.reset(new (std::nothrow) std::uint8_t[d.len]);
  if (!d.image) {
    errno = ENOMEM;
    std::perror("malloc");
    return false;
  }
  if (std::fread(d.image.get(), 1, d.len, file) < d.len) {
    std::puts("Error: couldn't read the fw file");
    return false;
  }
  if (report_open() || audit_log_open()) f.image_sha256 = sha256_hex(d.image.get(), d.len);
  return true;
}

// Sends the decided download. Stop signals are held from the first transfer
// on (hold_stop_signals). Returns 0, or -1 on any failure (after its
// message); the accepted transfers go into f.
int send_download(int fd, const download_decision& d, drive_facts& f) {
  hold_stop_signals();  // until the drive's outcome: no signal cuts a download short
  std::uint32_t accepted = 0;
  const int rc =
      d.write_buffer
          ? send_write_buffer(fd, d.mode, 0, d.segment_blocks, d.image.get(), d.len, &accepted)
          : send_ata_download(fd, d.mode, d.segment_blocks, d.image.get(), d.len, &accepted);
  f.transfers = accepted;
  f.bytes_sent = std::min<std::uint64_t>(std::uint64_t{accepted} * d.plan.transfer_bytes, d.len);
  return rc < 0 ? -1 : 0;
}

// The dry run's plan line.
void print_plan(const char* fw, const char* dev, const download_decision& d) {
  const char* method = d.write_buffer ? "WRITE BUFFER mode" : "DOWNLOAD MICROCODE subcommand";
  const auto count = static_cast<unsigned long long>(d.plan.transfers);
  std::printf("Dry run: would send %s to %s by %s %02Xh in %llu transfer%s of %llu bytes", fw, dev,
              method, static_cast<unsigned>(d.mode), count, count == 1 ? "" : "s",
              static_cast<unsigned long long>(d.plan.transfer_bytes));
  if (!d.whole_image) std::printf(" (%lu bytes)", static_cast<unsigned long>(d.len));
  std::putchar('\n');
}

}  // namespace

bool model_selects(run_settings& s, const char* dev, const drive_identity& id) {
  // Both sides upper-cased: -m is, and SATA models often hold small letters.
  if (*s.model_number != upper_ascii(id.full_model)) {
    std::printf("%s: \"%s\" No model number match; skipping\n", dev, id.full_model);
    return false;
  }
  // A deferred download stays segmented: --defer is never turned into a whole one.
  if (id.drive_type == DRIVE_SCSI && !s.defer) s.dl_mode = ATA_DL_WHOLE_SAVE;
  return true;
}

bool choose_write_buffer(int force, drive_type type) {
  if (force == FORCE_WRITE_BUFFER) {
    if (type != DRIVE_SCSI) {
      // Worded as shipped ("a ATA drive"): scripts match this line.
      std::puts("WARNING: Option forces WRITE BUFFER CMD method on a ATA drive");
    }
    std::puts("Force write buffer command");
    return true;
  }
  if (force == FORCE_ATA) {
    if (type == DRIVE_SCSI) {
      std::puts("WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive");
    }
    std::puts("Force ata passthrough");
    return false;
  }
  return type == DRIVE_SCSI;
}

bool refuse_pass_through(bool write_buffer, std::uint8_t device_type) {
  if (write_buffer || device_type == PERIPHERAL_DIRECT_ACCESS) return false;
  std::printf("Error: not a disk (peripheral device type 0x%02x): no ATA PASS-THROUGH is sent\n",
              static_cast<unsigned>(device_type));
  return true;
}

flash_result flash_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                         const std::string& fw_file, drive_facts& f) {
  const char* fw = fw_file.c_str();
  f.image = fw_file;
  const file_holder file = open_firmware(fw);
  if (!file) {
    const int reason = errno;  // printing may change it
    f.message = print_line("Couldn't open file %s needed for %s", fw, dev);
    std::fflush(stdout);
    errno = reason;
    std::perror("fopen");
    return FLASH_NO_FILE;
  }
  if (!s.dry_run) std::printf("Flashing microcode file %s to %s\n", fw, dev);
  download_decision d;
  if (!decide_download(s, file.get(), id, d, f)) {
    f.message = s.dry_run ? print_line("Dry run: %s could not be sent to %s", fw, dev)
                          : print_line("%s", DOWNLOAD_FAILED);
    return FLASH_FAILED;
  }
  if (s.dry_run) {
    print_plan(fw, dev, d);
    return FLASH_PLANNED;
  }
  if (send_download(fd, d, f) < 0) {
    f.message = print_line("%s", DOWNLOAD_FAILED);
    return FLASH_FAILED;
  }
  // WRITE BUFFER mode 0Eh and subcommand 0Eh: the drive saves the image and
  // runs it after its next activation, so its revision has not changed yet.
  return d.mode == ATA_DL_OFFSETS_DEFER ? FLASH_DEFERRED : FLASH_DONE;
}

void check_readiness(int fd) {
  sleep(1);
  if (send_tur(fd) < 0) std::puts("WARNING: TEST UNIT READY cmd after MICROCODE DL failed");
}
