// DOWNLOAD MICROCODE through ATA PASS-THROUGH with the progress line, and
// the activation of deferred microcode.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "ata/ata.h"
#include "ata/sat.h"
#include "sg/sg.h"

namespace {

constexpr std::uint32_t ATA_MAX_PIECE = 0x800000;  // 8 MiB per unsegmented transfer
constexpr std::uint32_t ATA_FIELD16_MAX = 0xFFFF;  // BLOCK COUNT and BUFFER OFFSET are 16 bits

// ACS DOWNLOAD MICROCODE normal outputs, COUNT: 01h the device expects more
// segments, 02h the microcode was applied, 03h it was saved for a later
// activation (00h: no indication).
constexpr std::uint8_t ATA_DL_MORE_EXPECTED = 0x01;
constexpr std::uint8_t ATA_DL_APPLIED = 0x02;
constexpr std::uint8_t ATA_DL_SAVED = 0x03;

// ACS ERROR register: ABRT (bit 2), the command was aborted.
constexpr std::uint8_t ATA_ERROR_ABRT = 0x04;
// SPC ASC 20h: INVALID COMMAND OPERATION CODE.
constexpr std::uint8_t ASC_INVALID_OPCODE = 0x20;

// The block count of any transfer fits its 16 bits by construction: a
// segmented transfer carries segment_blocks (16-bit) blocks or fewer, an
// unsegmented one at most 8 MiB.
static_assert(ATA_MAX_PIECE / sat::ATA_BLOCK_BYTES <= ATA_FIELD16_MAX,
              "an unsegmented transfer must fit BLOCK COUNT");

// ACS DOWNLOAD MICROCODE (92h): the subcommand in FEATURES, BLOCK COUNT in
// COUNT (7:0) and LBA 7:0 (15:8), BUFFER OFFSET in LBA 23:8; to the device
// by PIO Data-Out with the length counted in blocks, or a non-data command
// when there is no data. CK_COND asks for the registers, which tell how the
// drive took it.
ata_command download_command(std::uint8_t subcommand, std::span<std::uint8_t> data,
                             std::uint32_t offset_blocks, bool cdb16) {
  const auto blocks = static_cast<std::uint32_t>(data.size() / sat::ATA_BLOCK_BYTES);
  ata_command c{};
  c.tf.features = subcommand;
  c.tf.count = static_cast<std::uint16_t>(blocks & 0xFF);
  c.tf.lba = (blocks >> 8 & 0xFF) | std::uint64_t{offset_blocks & 0xFFFF} << 8;
  c.tf.device = sat::ATA_DEVICE_LBA;
  c.tf.command = sat::ATA_DOWNLOAD_MICROCODE;
  c.protocol = data.empty() ? ATA_PROTOCOL_NON_DATA : ATA_PROTOCOL_PIO_DATA_OUT;
  c.cdb16 = cdb16;
  c.ck_cond = true;
  c.byt_blok = !data.empty();
  c.data = data;
  c.timeout_ms = SG_DOWNLOAD_TIMEOUT_MS;
  return c;
}

// The registers as the failure lines show them: those of the descriptor or
// of SAT's fixed layout, else 0.
void print_ata_ret(const ata_registers& a) {
  const bool shown = a.layout == ATA_REGS_DESCRIPTOR || a.layout == ATA_REGS_FIXED;
  printf("ATA Ret: Err 0x%x, Dev 0x%x, Status 0x%x\n", shown ? a.error : 0, shown ? a.device : 0,
         shown ? a.status : 0);
  fflush(stdout);
}

// Sends one transfer and prints its mark, or the failure report; the answer
// is left in `reply`.
bool send_transfer(const ata_device& dev, std::uint8_t subcommand, std::span<std::uint8_t> data,
                   std::uint32_t offset_blocks, const char* accepted_mark, ata_reply& reply) {
  reply = ata_pass_through(dev, download_command(subcommand, data, offset_blocks, false));
  if (ata_succeeded(reply) && reply.resid > 0 &&
      static_cast<std::size_t>(reply.resid) <= data.size()) {
    return false;  // answered, but not all of it moved: the caller says so
  }
  if (ata_succeeded(reply)) {
    fputs(accepted_mark, stdout);
    fflush(stdout);
    return true;
  }
  putchar('\n');  // ends the line of marks
  print_ata_ret(reply.regs);
  // When the transport carried the command and the drive or the SAT layer
  // refused it, errno says nothing about this transfer.
  errno = reply.rc < 0 && reply.sent ? reply.err : EIO;
  perror("send_io");
  return false;
}

}  // namespace

plan_refusal plan_ata_download(std::uint8_t mode, std::uint16_t segment_blocks, std::uint64_t len,
                               transfer_plan* plan) {
  if (len == 0) return PLAN_EMPTY_IMAGE;
  // ACS counts microcode in 512-byte blocks: a SAT layer moves block count x
  // 512 bytes, so the tail of an image of any other length would never reach
  // the drive.
  if (len % sat::ATA_BLOCK_BYTES != 0) return PLAN_NOT_WHOLE_BLOCKS;
  // Subcommand 7 takes the whole image in one command, with its block count:
  // pieces would each replace the one before.
  const bool whole = mode == ATA_DL_WHOLE_SAVE;
  if (whole && len > ATA_MAX_PIECE) return PLAN_WHOLE_IMAGE_TOO_LARGE;
  const std::uint64_t xfer = whole ? len
                             : segment_blocks != 0
                                 ? std::uint64_t{segment_blocks} * sat::ATA_BLOCK_BYTES
                                 : std::min<std::uint64_t>(len, ATA_MAX_PIECE);
  const std::uint64_t transfers = (len + xfer - 1) / xfer;
  // Block offset of the last transfer: every offset must fit BUFFER OFFSET.
  if ((transfers - 1) * (xfer / sat::ATA_BLOCK_BYTES) > ATA_FIELD16_MAX) {
    return PLAN_OFFSETS_TOO_LARGE;
  }
  // Every quantity is now bounded to 32 bits: the offsets fit 16 bits of
  // blocks.
  *plan = {mode,
           static_cast<std::uint32_t>(len),
           static_cast<std::uint32_t>(xfer),
           static_cast<std::uint32_t>(transfers),
           whole,
           0};
  return PLAN_OK;
}

std::string print_ata_download_refusal(plan_refusal why, std::uint64_t len) {
  switch (why) {
    case PLAN_EMPTY_IMAGE:
      return print_line("ERROR: Data Length to ATA PASSTHROUGH function cannot be 0");
    case PLAN_NOT_WHOLE_BLOCKS:
      return print_plan_refusal(
          "send_ata_download", len,
          "is not a whole number of 512-byte blocks, which DOWNLOAD MICROCODE cannot carry");
    case PLAN_WHOLE_IMAGE_TOO_LARGE:
      return print_plan_refusal("send_ata_download", len,
                                "is larger than one whole-image transfer of 8 MiB");
    case PLAN_OFFSETS_TOO_LARGE:
      return print_plan_refusal(
          "send_ata_download", len,
          "needs block offsets beyond 65535, which DOWNLOAD MICROCODE cannot carry");
    case PLAN_OK:
    case PLAN_NO_SEGMENT:
      break;
  }
  return {};
}

int ata_download_transfers(const ata_device& dev, const transfer_plan& plan,
                           const std::uint8_t* pdata, transfer_tally* carried) {
  // The direction is to the device: the driver only reads the image.
  auto* image = const_cast<std::uint8_t*>(pdata);
  const std::uint32_t blocks = plan.transfer_bytes / sat::ATA_BLOCK_BYTES;
  bool ok = true;
  transfer_tally taken{};
  ata_reply last{};
  for (std::uint32_t k = 0; k < plan.transfers && ok; ++k) {
    const std::uint32_t offset = k * plan.transfer_bytes;
    const std::uint32_t bytes = std::min(plan.transfer_bytes, plan.len - offset);
    const bool partial = bytes < plan.transfer_bytes;
    ok = send_transfer(dev, plan.mode, std::span<std::uint8_t>(image + offset, bytes), k * blocks,
                       partial ? " : " : " . ", last);
    if (ok) {
      ++taken.transfers;
      taken.bytes += bytes;
    } else if (ata_succeeded(last)) {
      taken.short_bytes = static_cast<std::uint32_t>(last.resid);
      taken.short_offset = offset;
    }
  }
  // The drive's own account of the image, from the last answer's COUNT.
  const bool counted = ok && last.regs.layout != ATA_REGS_NONE;
  if (counted && last.regs.count == ATA_DL_APPLIED) taken.account = ACCOUNT_APPLIED;
  if (counted && last.regs.count == ATA_DL_SAVED) taken.account = ACCOUNT_SAVED;
  if (carried != nullptr) *carried = taken;
  // Every transfer was taken, but the drive still waits for segments: the
  // image it holds is incomplete, whatever it does with it.
  if (counted && last.regs.count == ATA_DL_MORE_EXPECTED) {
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

int send_ata_download(const ata_device& dev, std::uint8_t mode, std::uint16_t segment_blocks,
                      const std::uint8_t* pdata, std::uint32_t len, std::uint32_t* accepted) {
  if (pdata == nullptr && len != 0) {
    printf("%s: no image to send\n", "send_ata_download");
    return -1;
  }
  transfer_plan plan{};
  if (const plan_refusal why = plan_ata_download(mode, segment_blocks, len, &plan);
      why != PLAN_OK) {
    print_ata_download_refusal(why, len);
    return -1;
  }
  transfer_tally carried{};
  const int rc = ata_download_transfers(dev, plan, pdata, &carried);
  if (accepted != nullptr) *accepted = carried.transfers;
  return rc;
}

activation_answer ata_activate_deferred(const ata_device& dev) {
  ata_reply r = ata_pass_through(dev, download_command(ATA_DL_ACTIVATE, {}, 0, false));
  if (r.rc >= 0 && r.sense_key == SENSE_KEY_ILLEGAL_REQUEST && r.asc == ASC_INVALID_OPCODE) {
    r = ata_pass_through(dev, download_command(ATA_DL_ACTIVATE, {}, 0, true));
  }
  if (r.rc < 0) return ACTIVATION_FAILED;  // refused by the door, or send_io has said why
  if (ata_succeeded(r)) return ACTIVATION_DONE;
  if (r.sense_key == SENSE_KEY_ABORTED_COMMAND && r.regs.layout != ATA_REGS_NONE &&
      (r.regs.error & ATA_ERROR_ABRT) != 0) {
    return ACTIVATION_NOTHING_DEFERRED;
  }
  print_ata_ret(r.regs);
  return ACTIVATION_FAILED;
}
