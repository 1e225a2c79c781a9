// DOWNLOAD MICROCODE through ATA PASS-THROUGH(12) with the progress line.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/sg.h"

namespace {

constexpr std::uint32_t ATA_MAX_PIECE = 0x800000;  // 8 MiB per unsegmented transfer
constexpr std::uint32_t ATA_FIELD16_MAX = 0xFFFF;  // BLOCK COUNT and BUFFER OFFSET are 16 bits

// ACS DOWNLOAD MICROCODE normal outputs, COUNT: 01h the device expects more
// segments (02h the microcode was applied, 03h saved for later activation).
constexpr std::uint8_t ATA_DL_MORE_EXPECTED = 0x01;

// The block count of any transfer fits its 16 bits by construction: a
// segmented transfer carries segment_blocks (16-bit) blocks or fewer, an
// unsegmented one at most 8 MiB.
static_assert(ATA_MAX_PIECE / sat::ATA_BLOCK_BYTES <= ATA_FIELD16_MAX,
              "an unsegmented transfer must fit BLOCK COUNT");

// The plan, fixed before the first command.
struct transfer_plan {
  std::uint64_t xfer;       // bytes per full transfer
  std::uint64_t blocks;     // blocks per full transfer
  std::uint64_t num_xfers;  // full transfers
  std::uint64_t remainder;  // bytes of the last, partial transfer
};

bool is_whole_image(std::uint8_t mode) {
  return is_whole_image_ata_download(mode);
}

// len is not 0.
transfer_plan plan_of(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len) {
  transfer_plan p{};
  p.xfer = is_whole_image(mode)  ? len
           : segment_blocks != 0 ? std::uint64_t{segment_blocks} * sat::ATA_BLOCK_BYTES
                                 : std::min<std::uint64_t>(len, ATA_MAX_PIECE);
  p.blocks = p.xfer / sat::ATA_BLOCK_BYTES;
  p.num_xfers = len / p.xfer;
  p.remainder = len % p.xfer;
  return p;
}

// Sends one transfer and prints its mark, or the failure report. The result
// fields are cleared first, so the registers are this transfer's; they are
// left in `regs`.
bool send_transfer(io_request* req, std::uint8_t* cdb, const std::uint8_t* data,
                   std::uint32_t bytes, std::uint32_t blocks, std::uint32_t offset_blocks,
                   const char* accepted_mark, ata_registers& regs) {
  // ACS DOWNLOAD MICROCODE: BLOCK COUNT in SECTOR COUNT (7:0) and LBA LOW
  // (15:8), BUFFER OFFSET in LBA MID (7:0) and LBA HIGH (15:8).
  cdb[4] = static_cast<std::uint8_t>(blocks);
  cdb[5] = static_cast<std::uint8_t>(blocks >> 8);
  cdb[6] = static_cast<std::uint8_t>(offset_blocks);
  cdb[7] = static_cast<std::uint8_t>(offset_blocks >> 8);
  // The direction is to the device: the driver only reads the image.
  req->data = const_cast<std::uint8_t*>(data);
  req->data_len = bytes;
  clear_io_results(req);

  const int rc = send_io(req);
  const int saved = errno;
  regs = read_ata_registers(*req);
  if (rc >= 0 && sat::transfer_succeeded(regs)) {
    fputs(accepted_mark, stdout);
    fflush(stdout);
    return true;
  }
  const bool shown = regs.layout == ATA_REGS_DESCRIPTOR || regs.layout == ATA_REGS_FIXED;
  printf("\nATA Ret: Err 0x%x, Dev 0x%x, Status 0x%x\n", shown ? regs.error : 0,
         shown ? regs.device : 0, shown ? regs.status : 0);
  fflush(stdout);
  // When the transport carried the command and the drive or the SAT layer
  // refused it, errno says nothing about this transfer.
  errno = rc < 0 ? saved : EIO;
  perror("send_io");
  return false;
}

// ACS ERROR register: ABRT (bit 2), the command was aborted.
constexpr std::uint8_t ATA_ERROR_ABRT = 0x04;
// SPC sense keys of the answers to an activation.
constexpr std::uint8_t KEY_ILLEGAL_REQUEST = 0x05;
constexpr std::uint8_t KEY_ABORTED_COMMAND = 0x0B;
constexpr std::uint8_t ASC_INVALID_OPCODE = 0x20;

// One activation command, sent once more after a UNIT ATTENTION; the
// registers of the answer are left in `regs`. Returns send_io's result.
int send_activation(int fd, bool use16, io_request& req, ata_registers& regs) {
  // ATA PASS-THROUGH(12), SAT:
  //   0   0xA1 operation code
  //   1   0x06 MULTIPLE_COUNT 0, PROTOCOL 3 (Non-data)
  //   2   0x20 OFF_LINE 0, CK_COND 1, T_DIR 0, BYT_BLOK 0, T_LENGTH 0 (no data)
  //   3   FEATURES = 0x0F, activate downloaded microcode
  //   4-7 SECTOR COUNT, LBA LOW, MID, HIGH 0
  //   8   DEVICE 0x40
  //   9   COMMAND 0x92 DOWNLOAD MICROCODE
  //   10  reserved, 11 CONTROL
  static const std::uint8_t cdb12[12] = {
      sat::OP_ATA_PASS_THROUGH_12, 0x06, 0x20, ATA_DL_ACTIVATE, 0, 0, 0, 0, sat::ATA_DEVICE_LBA,
      sat::ATA_DOWNLOAD_MICROCODE, 0x00, 0x00};
  // ATA PASS-THROUGH(16), SAT: the same fields, EXTEND 0; FEATURES 7:0 in
  // byte 4, DEVICE in byte 13, COMMAND in byte 14.
  static const std::uint8_t cdb16[16] = {sat::OP_ATA_PASS_THROUGH_16,
                                         0x06,
                                         0x20,
                                         0x00,
                                         ATA_DL_ACTIVATE,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         sat::ATA_DEVICE_LBA,
                                         sat::ATA_DOWNLOAD_MICROCODE,
                                         0x00};
  req = make_io_request(fd, use16 ? cdb16 : cdb12, use16 ? 16 : 12, IO_DIR_NONE, nullptr, 0,
                        SG_DOWNLOAD_TIMEOUT_MS);
  const int rc = send_io_retry_ua(&req);
  regs = read_ata_registers(req);
  return rc;
}

}  // namespace

bool is_whole_image_ata_download(std::uint8_t mode) {
  // Subcommand 7 takes the whole image in one command, with its block count:
  // pieces would each replace the one before, and a block count of 0 would
  // announce no data at all.
  return mode == ATA_DL_WHOLE_SAVE;
}

download_plan ata_download_plan(std::uint8_t mode, std::uint16_t segment_blocks,
                                std::uint64_t len) {
  const transfer_plan p = plan_of(mode, segment_blocks, len);
  return {p.num_xfers + (p.remainder != 0 ? 1 : 0), p.xfer};
}

activation_answer ata_activate_deferred(int fd) {
  io_request req{};
  ata_registers regs{};
  int rc = send_activation(fd, false, req, regs);
  if (rc >= 0 && regs.sense_key == KEY_ILLEGAL_REQUEST && req.asc == ASC_INVALID_OPCODE) {
    rc = send_activation(fd, true, req, regs);
  }
  if (rc < 0) return ACTIVATION_FAILED;  // send_io has said why
  if (sat::transfer_succeeded(regs)) return ACTIVATION_DONE;
  if (regs.sense_key == KEY_ABORTED_COMMAND && regs.layout != ATA_REGS_NONE &&
      (regs.error & ATA_ERROR_ABRT) != 0) {
    return ACTIVATION_NOTHING_DEFERRED;
  }
  const bool shown = regs.layout == ATA_REGS_DESCRIPTOR || regs.layout == ATA_REGS_FIXED;
  printf("ATA Ret: Err 0x%x, Dev 0x%x, Status 0x%x\n", shown ? regs.error : 0,
         shown ? regs.device : 0, shown ? regs.status : 0);
  fflush(stdout);
  return ACTIVATION_FAILED;
}

int check_ata_download_plan(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len) {
  const auto bytes = static_cast<unsigned long long>(len);
  if (len == 0) {
    printf("ERROR: Data Length to ATA PASSTHROUGH function cannot be 0\n");
    return -1;
  }
  // ACS counts microcode in 512-byte blocks: a SAT layer moves block count x
  // 512 bytes, so the tail of an image of any other length would never reach
  // the drive.
  if (len % sat::ATA_BLOCK_BYTES != 0) {
    printf(
        "%s: image of %llu bytes is not a whole number of 512-byte blocks, which DOWNLOAD "
        "MICROCODE cannot carry\n",
        "send_ata_download", bytes);
    return -1;
  }
  if (is_whole_image(mode) && len > ATA_MAX_PIECE) {
    printf("%s: image of %llu bytes is larger than one whole-image transfer of 8 MiB\n",
           "send_ata_download", bytes);
    return -1;
  }
  const transfer_plan p = plan_of(mode, segment_blocks, len);
  const std::uint64_t last_offset = (p.remainder != 0 ? p.num_xfers : p.num_xfers - 1) * p.blocks;
  if (last_offset > ATA_FIELD16_MAX) {
    printf(
        "%s: image of %llu bytes needs block offsets beyond 65535, which DOWNLOAD MICROCODE "
        "cannot carry\n",
        "send_ata_download", bytes);
    return -1;
  }
  return 0;
}

int send_ata_download(int fd, std::uint8_t mode, std::uint16_t segment_blocks,
                      const std::uint8_t* pdata, std::uint32_t len, std::uint32_t* accepted) {
  if (pdata == nullptr && len != 0) {
    printf("%s: no image to send\n", "send_ata_download");
    return -1;
  }
  if (check_ata_download_plan(mode, segment_blocks, len) < 0) return -1;
  // The check bounds every quantity of the plan to 32 bits (len is).
  const transfer_plan p = plan_of(mode, segment_blocks, len);
  const auto xfer = static_cast<std::uint32_t>(p.xfer);
  const auto blocks = static_cast<std::uint32_t>(p.blocks);
  const auto num_xfers = static_cast<std::uint32_t>(p.num_xfers);
  const auto remainder = static_cast<std::uint32_t>(p.remainder);

  // ATA PASS-THROUGH(12), SAT:
  //   0   0xA1 operation code
  //   1   0x0A MULTIPLE_COUNT 0, PROTOCOL 5 (PIO Data-Out)
  //   2   0x26 OFF_LINE 0, CK_COND 1 (ATA registers returned in sense data),
  //            T_DIR 0 (to the device), BYT_BLOK 1 (length in 512-byte
  //            blocks), T_LENGTH 2 (length in SECTOR COUNT)
  //   3   FEATURES = DOWNLOAD MICROCODE subcommand
  //   4   SECTOR COUNT = block count 7:0     (set per transfer)
  //   5   LBA LOW = block count 15:8         (set per transfer)
  //   6   LBA MID = buffer offset 7:0        (set per transfer)
  //   7   LBA HIGH = buffer offset 15:8      (set per transfer)
  //   8   DEVICE 0x40
  //   9   COMMAND 0x92 DOWNLOAD MICROCODE
  //   10  reserved, 11 CONTROL
  std::uint8_t cdb[12] = {
      sat::OP_ATA_PASS_THROUGH_12, 0x0A, 0x26, mode, 0, 0, 0, 0, sat::ATA_DEVICE_LBA,
      sat::ATA_DOWNLOAD_MICROCODE, 0x00, 0x00};
  io_request req =
      make_io_request(fd, cdb, sizeof cdb, IO_DIR_TO_DEV, nullptr, 0, SG_DOWNLOAD_TIMEOUT_MS);

  bool ok = true;
  std::uint32_t taken = 0;
  ata_registers last{};
  std::uint32_t offset_blocks = 0;
  for (std::uint32_t k = 0; k < num_xfers && ok; ++k) {
    ok = send_transfer(&req, cdb, pdata + static_cast<std::size_t>(k) * xfer, xfer, blocks,
                       offset_blocks, " . ", last);
    if (ok) ++taken;
    offset_blocks += blocks;
  }
  if (ok && remainder != 0) {
    ok = send_transfer(&req, cdb, pdata + static_cast<std::size_t>(num_xfers) * xfer, remainder,
                       remainder / sat::ATA_BLOCK_BYTES, offset_blocks, " : ", last);
    if (ok) ++taken;
  }
  if (accepted != nullptr) *accepted = taken;
  // Every transfer was taken, but the drive still waits for segments: the
  // image it holds is incomplete, whatever it does with it.
  if (ok && last.layout != ATA_REGS_NONE && last.count == ATA_DL_MORE_EXPECTED) {
    printf(
        "\n%s: the drive expects more microcode after the last transfer (COUNT 01h): the file "
        "is shorter than the image the drive takes\n",
        "send_ata_download");
    ok = false;
  }
  printf(" !\n");
  fflush(stdout);
  return ok ? 0 : -1;
}
