// How an answer to ATA PASS-THROUGH is judged: the registers the sg layer
// read from whichever layout the SAT layer used, and the data that came.
#include "ata/sat.h"

namespace sat {
namespace {

// SPC sense keys a completed pass-through may carry.
constexpr std::uint8_t KEY_NO_SENSE = 0x00;
constexpr std::uint8_t KEY_RECOVERED_ERROR = 0x01;
// ACS STATUS register: ERR (bit 0), DEVICE FAULT (bit 5), BUSY (bit 7).
constexpr std::uint8_t ATA_STATUS_ERR = 0x01;
constexpr std::uint8_t ATA_STATUS_DF = 0x20;
constexpr std::uint8_t ATA_STATUS_BSY = 0x80;

// The answer holds the drive's STATUS register: one of the layouts, with a
// value there (a drive that answers has DRDY set; a layer that refuses the
// command itself, and other targets, leave those bytes 0).
bool carries_status(const ata_registers& a) {
  return a.layout != ATA_REGS_NONE && a.status != 0;
}

}  // namespace

bool transfer_succeeded(const ata_registers& a) {
  if (a.sense_key != KEY_NO_SENSE && a.sense_key != KEY_RECOVERED_ERROR) return false;
  if (a.layout == ATA_REGS_LINUX_61) return true;
  if (a.error != 0) return false;
  if (a.layout != ATA_REGS_NONE && (a.status & (ATA_STATUS_ERR | ATA_STATUS_DF)) != 0) return false;
  return true;
}

bool data_arrived(const io_request& req) {
  return req.data_len == 0 || req.resid < 0 || static_cast<std::uint32_t>(req.resid) < req.data_len;
}

bool identify_answered(int rc, const io_request& req) {
  if (rc < 0 || !data_arrived(req)) return false;
  const ata_registers a = read_ata_registers(req);
  // The drive's own STATUS decides where it came back: libata derives the
  // sense key from it, and on AHCI a PIO data-in command's STATUS comes from
  // the PIO Setup FIS (58h, DRQ set), which Linux 6.1 and 6.12 answer with
  // ABORTED COMMAND although the command succeeded and its data arrived.
  if (carries_status(a)) {
    return (a.status & (ATA_STATUS_BSY | ATA_STATUS_DF | ATA_STATUS_ERR)) == 0;
  }
  return a.sense_key == KEY_NO_SENSE || a.sense_key == KEY_RECOVERED_ERROR;
}

}  // namespace sat
