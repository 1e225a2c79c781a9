// The download step of one drive and its outcome.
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

constexpr std::uint8_t WB_MODE_DOWNLOAD_SAVE = 5;          // SPC: download microcode, save, activate
constexpr std::uint8_t WB_MODE_DOWNLOAD_OFFSETS_SAVE = 7;  // SPC: ... with offsets, save, activate
constexpr std::uint8_t ATA_DL_WHOLE = 7;                   // ACS: download, save (whole image)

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

}  // namespace

void close_sg_fd() {
  if (current_sg_fd >= 0) release_sg_fd(current_sg_fd);
  current_sg_fd = -1;
}

int download_fw(int fd, std::FILE* file, std::uint8_t segment_size, int force, int drive_type,
                std::uint8_t dl_mode) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) {
    std::perror("fstat");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::puts("Error: the fw file is not a regular file");
    return -3;
  }
  // The image length is a signed 32-bit value; WRITE BUFFER and DOWNLOAD
  // MICROCODE could not address more anyway.
  if (st.st_size > INT32_MAX) {
    std::printf("Error: the fw file is too large (%lld bytes; 2 GiB or more)\n",
                static_cast<long long>(st.st_size));
    return -3;
  }
  const auto len = static_cast<std::uint32_t>(st.st_size);

  std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[len == 0 ? 1 : len]);
  if (!image) {
    errno = ENOMEM;
    std::perror("malloc");
    return -1;
  }
  if (std::fread(image.get(), 1, len, file) < len) {
    std::puts("Error: couldn't read the fw file");
    return -2;
  }

  bool write_buffer = drive_type == DRIVE_SCSI;
  if (force == FORCE_WRITE_BUFFER) {
    if (drive_type != DRIVE_SCSI) {
      std::puts("WARNING: Option forces WRITE BUFFER CMD method on a ATA drive");
    }
    std::puts("Force write buffer command");
    write_buffer = true;
  } else if (force == FORCE_ATA) {
    if (drive_type == DRIVE_SCSI) {
      std::puts("WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive");
    }
    std::puts("Force ata passthrough");
    write_buffer = false;
  }

  if (write_buffer) {
    if (segment_size != 0) {
      return send_write_buffer(fd, WB_MODE_DOWNLOAD_OFFSETS_SAVE, 0, segment_size, image.get(),
                               len);
    }
    return send_write_buffer(fd, WB_MODE_DOWNLOAD_SAVE, 0, 0, image.get(), len);
  }
  return send_ata_download(fd, dl_mode, segment_size, image.get(), len);
}

void download_step(run_settings& s, run_state& st, const std::string& path,
                   const drive_identity& id, const std::optional<std::string>& drive_fw_file) {
  const char* dev = path.c_str();
  if (s.model_number) {
    if (*s.model_number != id.full_model) {
      std::printf("%s: \"%s\" No model number match; skipping\n", dev, id.full_model);
      return;
    }
    // A matching SCSI drive switches the run to whole-image ATA downloads.
    if (id.drive_type == DRIVE_SCSI) s.dl_mode = ATA_DL_WHOLE;
  }
  if (!drive_fw_file) return;
  const char* fw = drive_fw_file->c_str();
  if (s.report_only) {
    std::printf("%s needs update FW file ::%s::\n", dev, fw);
    return;
  }

  file_holder file = open_firmware(fw);
  if (!file) {
    std::printf("Couldn't open file %s needed for %s\n", fw, dev);
    std::fflush(stdout);
    std::perror("fopen");
    if (st.run_result == 0) st.run_result = EXIT_DOWNLOAD_FAILED;
    return;
  }
  std::printf("Flashing microcode file %s to %s\n", fw, dev);

  if (download_fw(current_sg_fd, file.get(), s.segment_size, s.force_wb | s.force_ata,
                  id.drive_type, s.dl_mode) < 0) {
    std::puts("FW Download FAILED");
    st.run_result = EXIT_DOWNLOAD_FAILED;
    return;
  }
  if (id.drive_type == DRIVE_SCSI) {
    sleep(1);
    if (send_tur(current_sg_fd) < 0) {
      std::puts("WARNING: TEST UNIT READY cmd after MICROCODE DL failed");
    }
  }
  if (s.cfs_file && id.drive_type != DRIVE_SCSI) {
    verify_download(st, path, id);
    return;
  }
  std::printf("Microcode Download to %s SUCCESSFUL\n", dev);
  st.run_result = EXIT_OK;
}
