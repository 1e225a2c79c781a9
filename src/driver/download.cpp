// The download step of one drive: the model match of model mode, the
// firmware file, the method and the readiness check after a SCSI download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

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

// True for WRITE BUFFER, false for ATA DOWNLOAD MICROCODE.
bool uses_write_buffer(int force, drive_type type) {
  if (force == FORCE_WRITE_BUFFER) return true;
  if (force == FORCE_ATA) return false;
  return type == DRIVE_SCSI;
}

// uses_write_buffer, after the notices of a forced method.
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
  }
  return uses_write_buffer(force, type);
}

}  // namespace

bool model_selects(run_settings& s, const char* dev, const drive_identity& id) {
  // Both sides upper-cased: -m is, and SATA models often hold small letters.
  if (*s.model_number != upper_ascii(id.full_model)) {
    std::printf("%s: \"%s\" No model number match; skipping\n", dev, id.full_model);
    return false;
  }
  if (id.drive_type == DRIVE_SCSI) s.dl_mode = ATA_DL_WHOLE_SAVE;
  return true;
}

int download_fw(int fd, std::FILE* file, std::uint8_t segment_size, int force, drive_type type,
                std::uint8_t dl_mode, std::uint8_t device_type) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) {
    std::perror("fstat");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::puts("Error: the fw file is not a regular file");
    return -1;
  }
  // The image length is a signed 32-bit value; WRITE BUFFER and DOWNLOAD
  // MICROCODE could not address more anyway.
  if (st.st_size > INT32_MAX) {
    std::printf("Error: the fw file is too large (%lld bytes; 2 GiB or more)\n",
                static_cast<long long>(st.st_size));
    return -1;
  }
  const auto len = static_cast<std::uint32_t>(st.st_size);

  // The method and its limits, judged from the size: an image the method
  // cannot carry is never read.
  const bool write_buffer = choose_write_buffer(force, type);
  const std::uint8_t wb_mode =
      segment_size != 0 ? WB_MODE_DOWNLOAD_OFFSETS_SAVE : WB_MODE_DOWNLOAD_SAVE;
  if (!write_buffer && device_type != PERIPHERAL_DIRECT_ACCESS) {
    std::printf("Error: not a disk (peripheral device type 0x%02x): no ATA PASS-THROUGH is sent\n",
                static_cast<unsigned>(device_type));
    return -1;
  }
  const int plan = write_buffer ? check_write_buffer_plan(wb_mode, segment_size, len)
                                : check_ata_download_plan(dl_mode, segment_size, len);
  if (plan < 0) return -1;

  std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[len]);
  if (!image) {
    errno = ENOMEM;
    std::perror("malloc");
    return -1;
  }
  if (std::fread(image.get(), 1, len, file) < len) {
    std::puts("Error: couldn't read the fw file");
    return -1;
  }

  hold_stop_signals();  // until the drive's outcome: no signal cuts a download short
  const int rc = write_buffer ? send_write_buffer(fd, wb_mode, 0, segment_size, image.get(), len)
                              : send_ata_download(fd, dl_mode, segment_size, image.get(), len);
  return rc < 0 ? -1 : 0;
}

flash_result flash_drive(const run_settings& s, int fd, const char* dev, const drive_identity& id,
                         const std::string& fw_file) {
  const char* fw = fw_file.c_str();
  const file_holder file = open_firmware(fw);
  if (!file) {
    const int reason = errno;  // printing may change it
    std::printf("Couldn't open file %s needed for %s\n", fw, dev);
    std::fflush(stdout);
    errno = reason;
    std::perror("fopen");
    return FLASH_NO_FILE;
  }
  std::printf("Flashing microcode file %s to %s\n", fw, dev);
  const int force = s.force_wb | s.force_ata;
  if (download_fw(fd, file.get(), s.segment_size, force, id.drive_type, s.dl_mode, id.device_type) <
      0) {
    std::puts("FW Download FAILED");
    return FLASH_FAILED;
  }
  // Subcommand 0Eh: the drive saves the image and runs it after its next
  // activation, so its revision has not changed yet.
  const bool deferred =
      !uses_write_buffer(force, id.drive_type) && s.dl_mode == ATA_DL_OFFSETS_DEFER;
  return deferred ? FLASH_DEFERRED : FLASH_DONE;
}

void check_readiness(int fd) {
  sleep(1);
  if (send_tur(fd) < 0) std::puts("WARNING: TEST UNIT READY cmd after MICROCODE DL failed");
}
