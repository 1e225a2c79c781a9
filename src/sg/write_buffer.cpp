// WRITE BUFFER microcode download with the progress line.
#include <algorithm>
#include <cstdio>
#include <string>

#include "sg/bytes.h"
#include "sg/sg.h"

namespace {

constexpr std::uint8_t OP_WRITE_BUFFER = 0x3B;
constexpr std::uint32_t BLOCK_BYTES = 512;
constexpr std::uint32_t WB_MAX_PIECE = 0x800000;      // 8 MiB per transfer outside modes 6/7
constexpr std::uint64_t WB_OFFSET_LIMIT = 0x1000000;  // BUFFER OFFSET is 24 bits
constexpr std::uint8_t ASC_COMMAND_SEQUENCE_ERROR = 0x2C;

static_assert(WB_MAX_PIECE < WB_OFFSET_LIMIT, "a transfer length must fit its 24-bit field");
static_assert(std::uint64_t{255} * BLOCK_BYTES < WB_OFFSET_LIMIT,
              "a segment must fit the 24-bit length field");

// SPC modes 6 and 7: download microcode with offsets (and save); the image
// goes in segment-sized transfers at increasing buffer offsets.
bool is_offset_mode(std::uint8_t mode) {
  return mode == 0x06 || mode == 0x07;
}

// SPC mode 0Eh (download microcode with offsets, save and defer
// activation) given segment blocks goes in segments as modes 6 and 7 do;
// without, in pieces of at most 8 MiB.
bool is_segmented(std::uint8_t mode, std::uint8_t segment_blocks) {
  return is_offset_mode(mode) || (mode == WB_MODE_DOWNLOAD_OFFSETS_DEFER && segment_blocks != 0);
}

// SPC modes 4 and 5: download microcode (with save) and activate. The
// command carries the whole microcode (BUFFER OFFSET is reserved): pieces
// would each be taken as a complete image.
bool is_whole_image(std::uint8_t mode) {
  return mode == 0x04 || mode == WB_MODE_DOWNLOAD_SAVE;
}

void mark(const char* m) {
  fputs(m, stdout);
  fflush(stdout);
}

// Sends the transfer of `size` bytes at `offset` and prints its mark when
// the drive takes it. A UNIT ATTENTION means the drive did not carry the
// transfer out: it is noted (" * ") and the same transfer is sent once more.
// A GOOD answer whose residual count says bytes did not move is not taken:
// they are left in `short_bytes`. Returns false on any failure, after its
// messages.
bool send_piece(io_request* req, std::uint8_t* cdb, const std::uint8_t* image, std::uint32_t offset,
                std::uint32_t size, const char* accepted_mark, std::uint32_t* short_bytes) {
  put_be24(cdb + 3, offset);
  put_be24(cdb + 6, size);
  // The direction is to the device: the driver only reads the image.
  req->data = const_cast<std::uint8_t*>(image + offset);
  req->data_len = size;
  for (int attempt = 0;; ++attempt) {
    clear_io_results(req);
    if (send_io(req) < 0) {
      perror("send_io");
      return false;
    }
    if (req->sense_key == 0) {
      if (req->resid > 0 && static_cast<std::uint32_t>(req->resid) <= size) {
        *short_bytes = static_cast<std::uint32_t>(req->resid);
        return false;
      }
      mark(accepted_mark);
      return true;
    }
    printf("sense_key=0x%02x\n", req->sense_key);
    if (req->sense_key != SENSE_KEY_UNIT_ATTENTION || attempt > 0) return false;
    printf("Ignoring unit attention\n");
    mark(" * ");
  }
}

// Bytes per transfer: a segment in the offset modes, otherwise at most 8 MiB.
std::uint64_t transfer_size(std::uint8_t mode, std::uint8_t segment_blocks, std::uint64_t len) {
  return is_segmented(mode, segment_blocks) ? std::uint64_t{segment_blocks} * BLOCK_BYTES
                                            : std::min<std::uint64_t>(len, WB_MAX_PIECE);
}

}  // namespace

std::string print_plan_refusal(const char* who, std::uint64_t len, const char* why) {
  return print_line("%s: image of %llu bytes %s", who, static_cast<unsigned long long>(len), why);
}

plan_refusal plan_write_buffer(std::uint8_t mode, std::uint8_t segment_blocks, std::uint64_t len,
                               transfer_plan* plan) {
  if (len == 0) return PLAN_EMPTY_IMAGE;
  if (is_offset_mode(mode) && segment_blocks == 0) return PLAN_NO_SEGMENT;
  const bool whole = is_whole_image(mode);
  if (whole && len > WB_MAX_PIECE) return PLAN_WHOLE_IMAGE_TOO_LARGE;
  // Offset of the last transfer: every offset must fit BUFFER OFFSET.
  const std::uint64_t xfer = transfer_size(mode, segment_blocks, len);
  if ((len - 1) / xfer * xfer >= WB_OFFSET_LIMIT) return PLAN_OFFSETS_TOO_LARGE;
  // Every quantity is now bounded to 24 bits.
  *plan = {mode,
           static_cast<std::uint32_t>(len),
           static_cast<std::uint32_t>(xfer),
           static_cast<std::uint32_t>((len + xfer - 1) / xfer),
           whole,
           0};
  return PLAN_OK;
}

std::string print_write_buffer_refusal(plan_refusal why, std::uint8_t mode, std::uint64_t len) {
  switch (why) {
    case PLAN_EMPTY_IMAGE:
      return print_line("%s Invalid Command Parameters", "send_write_buffer");
    case PLAN_NO_SEGMENT:
      return print_line("%s: mode %u needs a segment size of at least one 512-byte block",
                        "send_write_buffer", static_cast<unsigned>(mode));
    case PLAN_WHOLE_IMAGE_TOO_LARGE:
      return print_plan_refusal("send_write_buffer", len,
                                "is larger than one whole-image transfer of 8 MiB");
    case PLAN_OFFSETS_TOO_LARGE:
      return print_plan_refusal(
          "send_write_buffer", len,
          "needs buffer offsets of 16 MiB or more, which WRITE BUFFER cannot carry");
    case PLAN_OK:
    case PLAN_NOT_WHOLE_BLOCKS:
      break;
  }
  return {};
}

int write_buffer_transfers(int fd, const transfer_plan& plan, const std::uint8_t* image,
                           transfer_tally* carried) {
  // WRITE BUFFER(10), SPC:
  //   0     0x3B operation code
  //   1     MODE (bits 4:0) with MODE SPECIFIC 0
  //   2     BUFFER ID 0x00
  //   3..5  BUFFER OFFSET of this transfer, big-endian
  //   6..8  PARAMETER LIST LENGTH = bytes in this transfer, big-endian
  //   9     CONTROL 0x00
  std::uint8_t cdb[10] = {OP_WRITE_BUFFER, plan.mode, 0x00, 0, 0, 0, 0, 0, 0, 0x00};
  const std::uint32_t timeout = plan.timeout_ms != 0 ? plan.timeout_ms : SG_DOWNLOAD_TIMEOUT_MS;
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_TO_DEV, nullptr, 0, timeout);

  int result = 0;
  transfer_tally taken{};
  for (std::uint32_t k = 0; k < plan.transfers && result == 0; ++k) {
    const std::uint32_t offset = k * plan.transfer_bytes;
    const std::uint32_t size = std::min(plan.transfer_bytes, plan.len - offset);
    if (send_piece(&req, cdb, image, offset, size, size < plan.transfer_bytes ? " : " : " . ",
                   &taken.short_bytes)) {
      ++taken.transfers;
      taken.bytes += size;
    } else {
      taken.short_offset = offset;
      result = -1;
    }
  }
  if (carried != nullptr) *carried = taken;
  printf(" !\n");
  fflush(stdout);
  return result;
}

int send_write_buffer(int fd, std::uint8_t mode, std::uint8_t buffer_id,
                      std::uint8_t segment_blocks, const std::uint8_t* image, std::uint32_t len,
                      std::uint32_t* accepted) {
  static_cast<void>(buffer_id);  // reserved: BUFFER ID is always sent as 0
  if (image == nullptr && len != 0) {
    printf("%s Invalid Command Parameters\n", "send_write_buffer");
    return -1;
  }
  transfer_plan plan{};
  if (const plan_refusal why = plan_write_buffer(mode, segment_blocks, len, &plan);
      why != PLAN_OK) {
    print_write_buffer_refusal(why, mode, len);
    return -1;
  }
  transfer_tally carried{};
  const int rc = write_buffer_transfers(fd, plan, image, &carried);
  if (accepted != nullptr) *accepted = carried.transfers;
  return rc;
}

activation_answer send_write_buffer_activate(int fd, std::uint32_t timeout_ms) {
  // WRITE BUFFER(10) mode 0Fh, SPC: BUFFER ID, BUFFER OFFSET and PARAMETER
  // LIST LENGTH all 0; the drive switches to the microcode it saved.
  const std::uint8_t cdb[10] = {OP_WRITE_BUFFER, WB_MODE_ACTIVATE_DEFERRED, 0, 0, 0, 0, 0, 0, 0, 0};
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_NONE, nullptr, 0,
                                   timeout_ms != 0 ? timeout_ms : SG_DOWNLOAD_TIMEOUT_MS);
  if (send_io_retry_ua(&req) < 0) return ACTIVATION_FAILED;
  if (req.sense_key == 0) return ACTIVATION_DONE;
  if (req.sense_key == SENSE_KEY_ILLEGAL_REQUEST && req.asc == ASC_COMMAND_SEQUENCE_ERROR) {
    return ACTIVATION_NOTHING_DEFERRED;
  }
  printf("sense_key=0x%02x\n", req.sense_key);
  return ACTIVATION_FAILED;
}
