// The SCSI target: fault injection, unit attentions, CDB length checks and
// the SPC/SBC commands a disk answers (INQUIRY with its VPD pages, TEST UNIT
// READY, REQUEST SENSE, WRITE BUFFER). Behaviour follows SPC-4 and the Linux
// scsi_debug driver; a drive behind libata answers INQUIRY as libata does.
// An MMC device (CD/DVD drive, peripheral device type 5) without a disc
// answers as MMC-6 and QEMU's scsi-cd and ide-cd drives do.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "sim.h"

namespace ucsim {
namespace {

constexpr std::uint8_t CHECK_CONDITION = 0x02;
constexpr std::uint8_t DID_ERROR = 0x07;

constexpr std::uint8_t KEY_NOT_READY = 0x02;
constexpr std::uint8_t KEY_ILLEGAL_REQUEST = 0x05;
constexpr std::uint8_t KEY_UNIT_ATTENTION = 0x06;
constexpr std::uint8_t KEY_ABORTED_COMMAND = 0x0B;

constexpr std::uint8_t OP_TEST_UNIT_READY = 0x00;
constexpr std::uint8_t OP_REQUEST_SENSE = 0x03;
constexpr std::uint8_t OP_INQUIRY = 0x12;
constexpr std::uint8_t OP_WRITE_BUFFER = 0x3B;
constexpr std::uint8_t OP_ATA_16 = 0x85;
constexpr std::uint8_t OP_REPORT_LUNS = 0xA0;
constexpr std::uint8_t OP_ATA_12 = 0xA1;
constexpr std::uint8_t OP_BLANK = 0xA1;  // MMC: the same operation code as ATA PASS-THROUGH(12)
constexpr std::uint8_t PERIPHERAL_MMC = 0x05;

bool is_mmc(const drive_state& d) {
  return (d.fx.device_type & 0x1F) == PERIPHERAL_MMC;
}

std::string pad(const std::string& s, std::size_t n) {
  std::string out = s.substr(0, n);
  out.resize(n, ' ');
  return out;
}

// CDB length from the operation code's group (SPC-4 4.2.5.1).
std::size_t group_length(std::uint8_t op) {
  switch (op >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 6;
  }
}

bool is_pass_through(const command& c) {
  return (c.cdb[0] == OP_ATA_16 && c.cdb.size() >= 16) ||
         (c.cdb[0] == OP_ATA_12 && c.cdb.size() >= 12);
}

std::uint8_t ata_command_of(const command& c) {
  return c.cdb[0] == OP_ATA_16 ? c.cdb[14] : c.cdb[9];
}
std::uint8_t ata_features_of(const command& c) {
  return c.cdb[0] == OP_ATA_16 ? c.cdb[4] : c.cdb[3];
}

bool fault_matches(const fault& f, const drive_state& d, const command& c) {
  if (f.nth && *f.nth != d.sg_count) return false;
  if (f.opcode && *f.opcode != c.cdb[0]) return false;
  if (f.ata_command || f.ata_features) {
    if (!is_pass_through(c)) return false;
    if (f.ata_command && *f.ata_command != ata_command_of(c)) return false;
    if (f.ata_features && *f.ata_features != ata_features_of(c)) return false;
  }
  return true;
}

reply fault_reply(drive_state& d, const command& c, const fault& f, int index) {
  reply r;
  if (f.ata_error && is_pass_through(c)) {
    r = sat_error(d, c, *f.ata_error, f.ata_status);  // resid as the SAT layer's style has it
  } else if (f.ata_error) {
    r = check_condition(make_sense(d.fx.sense_format, KEY_ABORTED_COMMAND, 0, 0));
  }
  r.fault_index = index;
  r.data_in.clear();
  r.consumed = 0;
  if (f.resid) r.resid = static_cast<std::int32_t>(*f.resid);
  if (f.ioctl_errno != 0) {
    r.ioctl_errno = f.ioctl_errno;
    return r;
  }
  if (f.host_status) r.host_status = *f.host_status;
  if (f.driver_status) r.driver_status = *f.driver_status;
  if (f.has_sense) {
    r.sense = f.sense_raw ? *f.sense_raw
                          : make_sense(f.sense_format.value_or(d.fx.sense_format), f.sense_key,
                                       f.sense_asc.asc, f.sense_asc.ascq);
    r.status = f.status.value_or(CHECK_CONDITION);
  } else if (f.unit_attention) {
    r.sense = make_sense(d.fx.sense_format, KEY_UNIT_ATTENTION, f.unit_attention->asc,
                         f.unit_attention->ascq);
    r.status = f.status.value_or(CHECK_CONDITION);
  } else if (f.status) {
    r.status = *f.status;
  }
  return r;
}

// A data-in command whose host buffer goes the wrong way: the target's data
// phase has nowhere to go, which the HBA reports as DID_ERROR.
bool wrong_way_in(const command& c) {
  return c.dxfer_len > 0 && c.dxfer_direction == SG_DXFER_TO_DEV;
}

reply host_error() {
  reply r;
  r.host_status = DID_ERROR;
  return r;
}

reply data_reply(bytes data, std::size_t alloc) {
  reply r;
  if (data.size() > alloc) data.resize(alloc);
  r.data_in = std::move(data);
  return r;
}

bytes standard_inquiry(const drive_state& d) {
  bytes b(96, 0);
  b[0] = d.fx.device_type & 0x1F;
  if (is_mmc(d)) b[1] = 0x80;  // RMB: removable medium
  const bool libata = d.fx.kind == drive_kind::ata;
  b[2] = libata ? 0x05 : 0x07;                     // SPC-3 (libata) / SPC-5 (scsi_debug)
  b[3] = libata ? 0x02 : 0x12;                     // HISUP (scsi_debug), RESPONSE DATA FORMAT 2
  b[4] = static_cast<std::uint8_t>(b.size() - 5);  // ADDITIONAL LENGTH
  b[7] = 0x02;                                     // CMDQUE
  const std::string v = inquiry_vendor(d) + inquiry_product(d) + inquiry_revision(d);
  std::copy(v.begin(), v.end(), b.begin() + 8);
  // Version descriptors.
  const std::uint16_t versions_libata[] = {0x0060, 0x0320, 0x0300};  // SAM-3, SBC-2, SPC-3
  const std::uint16_t versions_scsi[] = {0x00A0, 0x0460, 0x04C0};    // SAM-5, SPC-4, SBC-3
  const std::uint16_t* ver = libata ? versions_libata : versions_scsi;
  for (std::size_t i = 0; i < 3; ++i) put_be16(&b[58 + 2 * i], ver[i]);
  return b;
}

std::vector<std::uint8_t> supported_pages(const drive_state& d) {
  if (d.fx.vpd_pages) return *d.fx.vpd_pages;
  return {0x00, 0x80, 0x83};
}

bytes vpd_page(const drive_state& d, std::uint8_t page) {
  bytes b(4, 0);
  b[0] = d.fx.device_type & 0x1F;
  b[1] = page;
  bytes body;
  if (page == 0x00) {
    body = supported_pages(d);
  } else if (page == 0x80) {
    const std::string s = unit_serial(d);
    body.assign(s.begin(), s.end());
    const std::size_t stated = d.fx.serial_length.value_or(static_cast<std::uint16_t>(s.size()));
    if (body.size() < stated) body.resize(stated, 0);
    put_be16(&b[2], static_cast<std::uint16_t>(stated));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  } else if (page == 0x83) {
    // One T10 vendor ID designator: vendor, product, serial (as libata does).
    const std::string id = inquiry_vendor(d) + inquiry_product(d) + unit_serial(d);
    body = {0x02, 0x01, 0x00, static_cast<std::uint8_t>(id.size())};
    body.insert(body.end(), id.begin(), id.end());
  }
  put_be16(&b[2], static_cast<std::uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

reply inquiry(const drive_state& d, const command& c) {
  const auto cdb = c.cdb;
  const bool evpd = (cdb[1] & 0x01) != 0;
  if ((cdb[1] & 0x02) != 0) return check_condition(make_invalid_field(d.fx.sense_format, 1));
  if (!evpd && cdb[2] != 0) return check_condition(make_invalid_field(d.fx.sense_format, 2));
  const std::size_t alloc = get_be16(cdb, 3);  // ALLOCATION LENGTH (SPC-4: bytes 3-4)
  if (wrong_way_in(c)) return host_error();
  if (!evpd) return data_reply(standard_inquiry(d), alloc);
  const auto pages = supported_pages(d);
  if (cdb[2] != 0x00 && std::find(pages.begin(), pages.end(), cdb[2]) == pages.end())
    return check_condition(make_invalid_field(d.fx.sense_format, 2));
  return data_reply(vpd_page(d, cdb[2]), alloc);
}

reply request_sense(drive_state& d, const command& c) {
  if (wrong_way_in(c)) return host_error();
  const sense_fmt f = (c.cdb[1] & 0x01) != 0 ? sense_fmt::descriptor : sense_fmt::fixed;
  bytes s;
  if (!d.pending_ua.empty()) {
    const sense_code ua = d.pending_ua.front();
    d.pending_ua.pop_front();
    s = make_sense(f, KEY_UNIT_ATTENTION, ua.asc, ua.ascq);
  } else {
    s = make_sense(f, 0x00, 0x00, 0x00);
  }
  return data_reply(std::move(s), c.cdb[4]);
}

void queue_ua(drive_state& d, sense_code ua) {
  for (const auto& p : d.pending_ua) {
    if (p.asc == ua.asc && p.ascq == ua.ascq) return;
  }
  d.pending_ua.push_back(ua);
}

reply write_buffer(drive_state& d, const command& c) {
  const auto cdb = c.cdb;
  const std::uint8_t mode = cdb[1] & 0x1F;
  const std::uint32_t offset = get_be24(cdb, 3);
  const std::uint32_t length = get_be24(cdb, 6);  // PARAMETER LIST LENGTH
  const sense_fmt sf = d.fx.sense_format;
  const bool known =
      mode == 0x04 || mode == 0x05 || mode == 0x06 || mode == 0x07 || mode == 0x0E || mode == 0x0F;
  if (!known) return check_condition(make_invalid_field(sf, 1));
  // The target asks for `length` bytes; a host buffer that cannot give them
  // ends the data phase early, which the HBA reports as DID_ERROR.
  if (length > 0 && c.data_out.size() < length) return host_error();
  const auto data = c.data_out.first(std::min<std::size_t>(length, c.data_out.size()));
  reply r;
  dl_result res = dl_result::more;
  switch (mode) {
    case 0x04:
    case 0x05:
      if (offset != 0) return check_condition(make_invalid_field(sf, 3));
      res = download_whole(d, data);
      break;
    case 0x06:
    case 0x07:
    case 0x0E:
      if (length == 0) break;
      res = download_segment(d, offset, data, mode == 0x0E);
      break;
    case 0x0F:
      if (!activate_staged(d)) {
        // scsi_debug's resp_write_buffer takes the modes it does not act on
        // with GOOD; a drive answers COMMAND SEQUENCE ERROR.
        if (d.fx.scsi_debug_ua) return r;
        return check_condition(
            make_sense(sf, KEY_ILLEGAL_REQUEST, 0x2C, 0x00));  // COMMAND SEQUENCE ERROR
      }
      if (!d.fx.scsi_debug_ua) queue_ua(d, {0x3F, 0x01});
      return r;
    default:
      break;
  }
  if (res == dl_result::bad_offset) return check_condition(make_invalid_field(sf, 3));
  if (res == dl_result::bad_image) {
    return check_condition(
        make_sense(sf, KEY_ILLEGAL_REQUEST, 0x26, 0x00));  // INVALID FIELD IN PARAMETER LIST
  }
  r.consumed = length;
  if (d.fx.scsi_debug_ua) {
    // scsi_debug's resp_write_buffer: every mode 4-7 command sets its unit
    // attentions, whatever the data.
    if (mode == 0x04) {
      queue_ua(d, {0x29, 0x02});
      queue_ua(d, {0x3F, 0x01});
    } else if (mode == 0x05 || mode == 0x07) {
      queue_ua(d, {0x3F, 0x16});  // MICROCODE HAS BEEN CHANGED WITHOUT RESET
    } else if (mode == 0x06) {
      queue_ua(d, {0x29, 0x02});
    }
  } else if (res == dl_result::activated) {
    queue_ua(d, {0x3F, 0x01});  // MICROCODE HAS BEEN CHANGED
  }
  return r;
}

}  // namespace

bytes make_sense(sense_fmt f, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  if (f == sense_fmt::descriptor) {
    bytes s(8, 0);
    s[0] = 0x72;
    s[1] = key & 0x0F;
    s[2] = asc;
    s[3] = ascq;
    return s;
  }
  bytes s(18, 0);
  s[0] = 0x70;
  s[2] = key & 0x0F;
  s[7] = 0x0A;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

bytes make_invalid_field(sense_fmt f, std::uint16_t field_byte) {
  bytes s = make_sense(f, KEY_ILLEGAL_REQUEST, 0x24, 0x00);
  // Sense-key specific: SKSV, C/D = 1 (the field is in the CDB), field pointer.
  if (f == sense_fmt::descriptor) {
    const std::uint8_t desc[8] = {0x02,
                                  0x06,
                                  0x00,
                                  0x00,
                                  0xC0,
                                  static_cast<std::uint8_t>(field_byte >> 8),
                                  static_cast<std::uint8_t>(field_byte),
                                  0x00};
    s.insert(s.end(), desc, desc + 8);
    s[7] = 8;
  } else {
    s[15] = 0xC0;
    put_be16(&s[16], field_byte);
  }
  return s;
}

reply check_condition(bytes sense) {
  reply r;
  r.status = CHECK_CONDITION;
  r.sense = std::move(sense);
  return r;
}

std::string inquiry_vendor(const drive_state& d) {
  if (d.fx.inquiry.vendor) return pad(*d.fx.inquiry.vendor, 8);
  return pad(d.fx.kind == drive_kind::ata ? "ATA" : "UCSIM", 8);
}

std::string inquiry_product(const drive_state& d) {
  if (d.fx.inquiry.product) return pad(*d.fx.inquiry.product, 16);
  if (d.fx.kind == drive_kind::ata) return pad(pad(d.fx.identify.model, 40), 16);
  return pad(is_mmc(d) ? "SIMULATED DVD" : "SIMULATED DISK", 16);
}

std::string inquiry_revision(const drive_state& d) {
  if (d.fx.kind == drive_kind::scsi || d.fx.inquiry.revision) return pad(d.inquiry_revision, 4);
  // libata: the last four characters of the 8-character firmware revision,
  // or the first four when those are blank.
  const std::string fw = pad(d.firmware, 8);
  const std::string tail = fw.substr(4, 4);
  return tail == "    " ? fw.substr(0, 4) : tail;
}

std::string unit_serial(const drive_state& d) {
  if (d.fx.serial) return *d.fx.serial;
  if (d.fx.kind == drive_kind::ata) return pad(d.fx.identify.serial, 20);  // libata: 20 chars
  return "SIM00000001";
}

reply scsi_command(drive_state& d, const command& c) {
  switch (c.cdb[0]) {
    case OP_INQUIRY:
      return inquiry(d, c);
    case OP_REQUEST_SENSE:
      return request_sense(d, c);
    default:
      if (is_mmc(d)) return mmc_command(d, c);
      if (c.cdb[0] == OP_TEST_UNIT_READY) return reply{};
      return write_buffer(d, c);
  }
}

reply mmc_command(drive_state& d, const command& c) {
  if (c.cdb[0] == OP_BLANK) {
    // MMC-6 BLANK: IMMED in byte 1 bit 4, BLANKING TYPE in bits 2:0. The log
    // shows that the drive was told to erase its disc.
    nlohmann::ordered_json j = {{"event", "blank"},
                                {"dev", d.fx.path},
                                {"immed", (c.cdb[1] & 0x10) != 0},
                                {"blanking_type", c.cdb[1] & 0x07}};
    log_line(j);
  }
  // TEST UNIT READY, WRITE BUFFER and BLANK need a disc: MEDIUM NOT PRESENT.
  return check_condition(make_sense(d.fx.sense_format, KEY_NOT_READY, 0x3A, 0x00));
}

reply run_command(drive_state& d, const command& c) {
  // Faults come first: a faulted command is not carried out. A fault that
  // only delays lets the command run, late.
  int chosen = -1;
  std::uint64_t delay_ms = 0;
  for (std::size_t i = 0; i < d.fx.faults.size(); ++i) {
    const fault& f = d.fx.faults[i];
    if (!fault_matches(f, d, c)) continue;
    const std::uint32_t k = ++d.fault_matches[i];
    const bool due = k >= f.occurrence && (f.count == 0 || k < f.occurrence + f.count);
    if (!due) continue;
    if (!f.answers) {
      delay_ms += f.delay_ms;
    } else if (chosen < 0) {
      chosen = static_cast<int>(i);
      delay_ms += f.delay_ms;
    }
  }
  if (delay_ms > 0) {
    // The command has reached the drive and is in flight for delay_ms: the
    // line lets a test act (send a signal, say) while it is.
    log_line({{"event", "delay"},
              {"dev", d.fx.path},
              {"seq", d.sg_count},
              {"cdb", hex(c.cdb)},
              {"delay_ms", delay_ms}});
    timespec left{static_cast<time_t>(delay_ms / 1000),
                  static_cast<long>((delay_ms % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  if (chosen >= 0) {
    return fault_reply(d, c, d.fx.faults[static_cast<std::size_t>(chosen)], chosen);
  }

  const std::uint8_t op = c.cdb[0];
  const bool scsi = d.fx.kind == drive_kind::scsi;
  const bool mmc = is_mmc(d);
  const bool pass_through = d.fx.kind == drive_kind::ata &&
                            ((op == OP_ATA_16 && d.fx.pt16) || (op == OP_ATA_12 && d.fx.pt12));
  // libata takes ATA PASS-THROUGH(16) to an ATAPI device through its own
  // translation, and relays every other CDB to the device unchanged (A1h
  // reaches an MMC drive as BLANK).
  if (d.fx.kind == drive_kind::atapi && op == OP_ATA_16) return atapi_pass_through(d, c);
  const bool known = pass_through || op == OP_TEST_UNIT_READY || op == OP_REQUEST_SENSE ||
                     op == OP_INQUIRY || (mmc && (op == OP_WRITE_BUFFER || op == OP_BLANK)) ||
                     (scsi && !mmc && op == OP_WRITE_BUFFER);
  if (!known) {
    // scsi_debug checks the operation code before unit attentions.
    return check_condition(make_sense(d.fx.sense_format, KEY_ILLEGAL_REQUEST, 0x20, 0x00));
  }
  if (c.cdb.size() < group_length(op)) {
    return check_condition(make_invalid_field(d.fx.sense_format, 0));
  }
  // SPC-4 5.14: a pending unit attention is reported, once, on the next
  // command other than INQUIRY, REPORT LUNS and REQUEST SENSE, and that
  // command is not carried out.
  if (!d.pending_ua.empty() && op != OP_INQUIRY && op != OP_REPORT_LUNS && op != OP_REQUEST_SENSE) {
    const sense_code ua = d.pending_ua.front();
    d.pending_ua.pop_front();
    return check_condition(make_sense(d.fx.sense_format, KEY_UNIT_ATTENTION, ua.asc, ua.ascq));
  }
  if (pass_through) return sat_command(d, c);
  reply r = scsi_command(d, c);
  // libata reports no residual count for an ATAPI device's commands.
  if (d.fx.kind == drive_kind::atapi) r.report_resid = false;
  return r;
}

}  // namespace ucsim
