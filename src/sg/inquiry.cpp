// INQUIRY and TEST UNIT READY.
#include <algorithm>
#include <cstdio>

#include "sg/sg.h"

namespace {

constexpr std::uint32_t INQ_MAX_ALLOC = 0xFF;  // one-byte ALLOCATION LENGTH
constexpr std::uint8_t OP_INQUIRY = 0x12;
constexpr std::uint8_t INQ_EVPD = 0x01;
// SPC ASC 0x3F: target operating conditions have changed (ASCQ 0x01
// microcode changed, 0x16 microcode has been changed without reset, ...).
constexpr std::uint8_t ASC_OPERATING_CONDITIONS_CHANGED = 0x3F;

}  // namespace

int send_inq(int fd, void* buf, std::uint32_t len, std::uint8_t page, inq_answer* answer) {
  if (len < INQ_MIN_LEN) {
    printf("%s: Error INQ command requires %d byte size return data buffer %d size given\n",
           "send_inq", static_cast<int>(INQ_MIN_LEN), static_cast<int>(len));
    return -1;
  }
  // INQUIRY(6), SPC:
  //   0  0x12 operation code
  //   1  EVPD (bit 0) when a vital product data page is asked for
  //   2  PAGE CODE
  //   3  0x00 (high byte of the allocation length, kept 0)
  //   4  ALLOCATION LENGTH (a longer buffer is only filled up to 255 bytes)
  //   5  CONTROL 0x00
  const std::uint8_t cdb[6] = {
      OP_INQUIRY,
      page != 0 ? INQ_EVPD : std::uint8_t{0},
      page,
      0x00,
      static_cast<std::uint8_t>(std::min(len, INQ_MAX_ALLOC)),
      0x00,
  };
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_FROM_DEV, buf, len);
  const int rc = send_io_retry_ua(&req);
  if (answer != nullptr) {
    const std::uint32_t asked = len;
    answer->status = req.status;
    answer->sense_key = req.sense_key;
    // resid as the driver reported it; outside 0..asked it says nothing.
    const bool resid_known = req.resid >= 0 && static_cast<std::uint32_t>(req.resid) <= asked;
    answer->received = resid_known ? asked - static_cast<std::uint32_t>(req.resid) : asked;
  }
  return rc;
}

bool inquiry_answered(const inq_answer& answer) {
  return answer.status == SCSI_STATUS_GOOD && answer.sense_key == SENSE_KEY_NO_SENSE &&
         answer.received >= INQ_STANDARD_LEN;
}

peripheral inquiry_peripheral(const std::uint8_t* inq, const inq_answer& answer) {
  if (!inquiry_answered(answer)) return {false, 0};
  return {true, static_cast<std::uint8_t>(inq[0] & 0x1F)};
}

std::size_t unit_serial_length(const std::uint8_t* page, const inq_answer& answer) {
  if (answer.sense_key != 0 || answer.received < SERIAL_PAGE_HEADER) return 0;
  if (page[1] != VPD_UNIT_SERIAL) return 0;
  return std::min<std::size_t>(page[3], answer.received - SERIAL_PAGE_HEADER);
}

int send_tur(int fd) {
  // TEST UNIT READY(6), SPC: operation code 0x00 and five zero bytes.
  const std::uint8_t cdb[6] = {};
  io_request req = make_io_request(fd, cdb, sizeof cdb, IO_DIR_NONE);
  if (send_io(&req) < 0) {
    perror("send_io");
    return -1;
  }
  if (req.sense_key == SENSE_KEY_UNIT_ATTENTION && req.asc == ASC_OPERATING_CONDITIONS_CHANGED)
    return 0;
  // Spelt as shipped ("ACQ" for the ASC): scripts match this line.
  printf("SENSE=0x%02x, ACQ=0x%02x ASCQ=0x%02x\n", req.sense_key, req.asc, req.ascq);
  return -1;
}
