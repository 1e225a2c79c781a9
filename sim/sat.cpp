// The SCSI/ATA Translation layer and the ATA drive behind it: ATA
// PASS-THROUGH (12) and (16) parsed field by field (SAT-4 12.2.2/12.2.3),
// checked as Linux libata checks them, the ATA command run by the drive
// (IDENTIFY DEVICE and its vendor form, DOWNLOAD MICROCODE, a few non-data
// commands, ACS-4) and the answer built as libata (or another SAT layer)
// builds it.
#include <algorithm>

#include "build_config.h"
#include "sim.h"

namespace ucsim {
namespace {

constexpr std::uint8_t OP_ATA_16 = 0x85;

constexpr std::uint8_t ATA_IDENTIFY = 0xEC;
constexpr std::uint8_t ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr std::uint8_t ATA_CHECK_POWER_MODE = 0xE5;
constexpr std::uint8_t ATA_FLUSH_CACHE = 0xE7;
constexpr std::uint8_t ATA_FLUSH_CACHE_EXT = 0xEA;
constexpr std::uint8_t ATA_SET_FEATURES = 0xEF;

constexpr std::uint8_t ERR_ABRT = 0x04;
constexpr std::uint8_t STATUS_OK = 0x50;           // DRDY | bit 4
constexpr std::uint8_t STATUS_ABORT = 0x51;        // DRDY | bit 4 | ERR
constexpr std::uint8_t STATUS_PIO_SETUP = 0x58;    // DRDY | bit 4 | DRQ
constexpr std::uint8_t STATUS_ATAPI_ABORT = 0x41;  // DRDY | ERR

// PROTOCOL field values (SAT-4 table 147).
constexpr std::uint8_t PROTO_NON_DATA = 3;
constexpr std::uint8_t PROTO_PIO_IN = 4;
constexpr std::uint8_t PROTO_PIO_OUT = 5;
constexpr std::uint8_t PROTO_DMA = 6;
constexpr std::uint8_t PROTO_UDMA_IN = 10;
constexpr std::uint8_t PROTO_UDMA_OUT = 11;
constexpr std::uint8_t PROTO_FPDMA = 12;

struct taskfile {
  bool is16 = false;
  std::uint8_t multiple = 0;  // MULTIPLE_COUNT
  std::uint8_t protocol = 0;  // PROTOCOL
  bool extend = false;        // EXTEND (16-byte form only)
  std::uint8_t off_line = 0;  // OFF_LINE
  bool ck_cond = false;       // CK_COND
  bool t_type = false;        // T_TYPE
  bool t_dir = false;         // T_DIR: 1 = from the device
  bool byt_blok = false;      // BYT_BLOK: 1 = length in blocks
  std::uint8_t t_length = 0;  // T_LENGTH: where the length is
  std::uint16_t features = 0;
  std::uint16_t count = 0;
  std::uint8_t lba[6] = {};  // LBA bytes, [0] = bits 7:0
  std::uint8_t device = 0;
  std::uint8_t command = 0;
};

// Field by field, SAT-4 12.2.2 (ATA PASS-THROUGH(12)) and 12.2.3 (16).
taskfile parse(std::span<const std::uint8_t> cdb) {
  taskfile t;
  t.is16 = cdb[0] == OP_ATA_16;
  t.multiple = static_cast<std::uint8_t>(cdb[1] >> 5);
  t.protocol = static_cast<std::uint8_t>((cdb[1] >> 1) & 0x0F);
  t.off_line = static_cast<std::uint8_t>(cdb[2] >> 6);
  t.ck_cond = (cdb[2] & 0x20) != 0;
  t.t_type = (cdb[2] & 0x10) != 0;
  t.t_dir = (cdb[2] & 0x08) != 0;
  t.byt_blok = (cdb[2] & 0x04) != 0;
  t.t_length = cdb[2] & 0x03;
  if (t.is16) {
    t.extend = (cdb[1] & 0x01) != 0;
    // Bytes 3/4 FEATURES 15:8/7:0, 5/6 COUNT, 7/8 LBA 31:24/7:0,
    // 9/10 LBA 39:32/15:8, 11/12 LBA 47:40/23:16, 13 DEVICE, 14 COMMAND.
    t.features = static_cast<std::uint16_t>((t.extend ? cdb[3] << 8 : 0) | cdb[4]);
    t.count = static_cast<std::uint16_t>((t.extend ? cdb[5] << 8 : 0) | cdb[6]);
    t.lba[0] = cdb[8];
    t.lba[1] = cdb[10];
    t.lba[2] = cdb[12];
    if (t.extend) {
      t.lba[3] = cdb[7];
      t.lba[4] = cdb[9];
      t.lba[5] = cdb[11];
    }
    t.device = cdb[13];
    t.command = cdb[14];
  } else {
    // Bytes 3 FEATURES, 4 COUNT, 5 LBA LOW, 6 LBA MID, 7 LBA HIGH,
    // 8 DEVICE, 9 COMMAND.
    t.features = cdb[3];
    t.count = cdb[4];
    t.lba[0] = cdb[5];
    t.lba[1] = cdb[6];
    t.lba[2] = cdb[7];
    t.device = cdb[8];
    t.command = cdb[9];
  }
  return t;
}

// The registers the drive returns (ACS "normal outputs" / "error outputs").
struct ata_result {
  std::uint8_t error = 0;
  std::uint8_t status = STATUS_OK;
  std::uint16_t count = 0;
  std::uint8_t lba[6] = {};
  std::uint8_t device = 0;
  bool extend = false;
};

ata_result echo(const taskfile& t) {
  ata_result r;
  r.count = t.count;
  std::copy(std::begin(t.lba), std::end(t.lba), std::begin(r.lba));
  r.device = t.device & static_cast<std::uint8_t>(~0x10);  // DEV bit: device 0
  r.extend = t.extend;
  return r;
}

// ATA Status Return sense data descriptor (SAT-4 12.2.2.7).
void append_ata_descriptor(bytes& s, const ata_result& a) {
  const std::uint8_t d[14] = {0x09,
                              0x0C,
                              static_cast<std::uint8_t>(a.extend ? 1 : 0),
                              a.error,
                              static_cast<std::uint8_t>(a.count >> 8),
                              static_cast<std::uint8_t>(a.count),
                              a.lba[3],
                              a.lba[0],
                              a.lba[4],
                              a.lba[1],
                              a.lba[5],
                              a.lba[2],
                              a.device,
                              a.status};
  s.insert(s.end(), d, d + 14);
  s[7] = static_cast<std::uint8_t>(s.size() - 8);
}

bytes descriptor_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const ata_result& a) {
  bytes s = make_sense(sense_fmt::descriptor, key, asc, ascq);
  append_ata_descriptor(s, a);
  return s;
}

// Fixed format with the registers in INFORMATION and COMMAND-SPECIFIC
// INFORMATION and the VALID bit set (SAT-4 12.2.2.7, current libata).
bytes fixed_sense_sat(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const ata_result& a) {
  bytes s = make_sense(sense_fmt::fixed, key, asc, ascq);
  s[0] = 0xF0;
  s[3] = a.error;
  s[4] = a.status;
  s[5] = a.device;
  s[6] = static_cast<std::uint8_t>(a.count);
  s[8] = static_cast<std::uint8_t>((a.extend ? 0x80 : 0) | ((a.count >> 8) != 0 ? 0x40 : 0) |
                                   ((a.lba[3] | a.lba[4] | a.lba[5]) != 0 ? 0x20 : 0));
  s[9] = a.lba[0];
  s[10] = a.lba[1];
  s[11] = a.lba[2];
  return s;
}

// SAT's fixed layout with VALID clear (70h), as translation layers other
// than libata answer when descriptor sense is off: the registers where SAT
// puts them, the response code without VALID.
bytes fixed_sense_sat_valid_clear(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                  const ata_result& a) {
  bytes s = fixed_sense_sat(key, asc, ascq, a);
  s[0] = 0x70;
  return s;
}

// Linux 6.1 and earlier: the registers in bytes 8-11, VALID clear.
bytes fixed_sense_61(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, const ata_result& a) {
  bytes s = make_sense(sense_fmt::fixed, key, asc, ascq);
  s[8] = a.error;
  s[9] = a.status;
  s[10] = a.device;
  s[11] = static_cast<std::uint8_t>(a.count);
  return s;
}

// libata leaves resid at 0; other translation layers report it.
bool reports_resid(const drive_state& d) {
  return d.fx.style == sat_style::sat_descriptor || d.fx.style == sat_style::sat_fixed;
}

bool descriptor_errors(const drive_state& d) {
  return d.fx.sense_format == sense_fmt::descriptor || d.fx.style == sat_style::sat_descriptor;
}

reply error_reply(const drive_state& d, const ata_result& a) {
  // ABRT maps to ABORTED COMMAND, no additional sense (libata's
  // ata_to_sense_error); other SAT layers answer the same.
  constexpr std::uint8_t key = 0x0B;
  bytes s;
  if (descriptor_errors(d)) {
    s = descriptor_sense(key, 0, 0, a);
  } else if (d.fx.style == sat_style::libata_61) {
    s = fixed_sense_61(key, 0, 0, a);
  } else if (d.fx.style == sat_style::sat_fixed) {
    s = fixed_sense_sat_valid_clear(key, 0, 0, a);
  } else {
    s = fixed_sense_sat(key, 0, 0, a);
  }
  reply r = check_condition(std::move(s));
  r.report_resid = reports_resid(d);
  return r;
}

reply abort_reply(const drive_state& d, const taskfile& t) {
  ata_result a = echo(t);
  a.error = ERR_ABRT;
  a.status = STATUS_ABORT;
  return error_reply(d, a);
}

// Success: GOOD, or with CK_COND the registers as ATA PASS-THROUGH
// INFORMATION AVAILABLE (RECOVERED ERROR, 00h/1Dh).
reply success_reply(const drive_state& d, const taskfile& t, const ata_result& a) {
  reply r;
  r.report_resid = reports_resid(d);
  if (!t.ck_cond) return r;
  bytes s;
  if (d.fx.style == sat_style::libata_610 && d.fx.sense_format == sense_fmt::fixed) {
    s = fixed_sense_sat(0x01, 0x00, 0x1D, a);  // Linux 6.10+: D_SENSE honoured here too
  } else if (d.fx.style == sat_style::sat_fixed && d.fx.sense_format == sense_fmt::fixed) {
    s = fixed_sense_sat_valid_clear(0x01, 0x00, 0x1D, a);
  } else {
    s = descriptor_sense(0x01, 0x00, 0x1D, a);
  }
  r = check_condition(std::move(s));
  r.report_resid = reports_resid(d);
  return r;
}

bool is_multi_command(std::uint8_t cmd) {
  // READ/WRITE MULTIPLE (EXT, FUA EXT).
  return cmd == 0xC4 || cmd == 0xC5 || cmd == 0x29 || cmd == 0x39 || cmd == 0xCE;
}

// The checks libata's ata_scsi_pass_thru makes, then the direction and
// (optionally) length checks of a strict SAT layer. Returns the field
// pointer of the first bad field, or -1.
int check_cdb(const drive_state& d, const taskfile& t, const command& c) {
  switch (t.protocol) {
    case PROTO_NON_DATA:
    case PROTO_PIO_IN:
    case PROTO_PIO_OUT:
    case PROTO_DMA:
    case PROTO_UDMA_IN:
    case PROTO_UDMA_OUT:
      break;
    case PROTO_FPDMA:  // NCQ is not enabled on the simulated link
    default:
      return 1;
  }
  const bool has_data = c.dxfer_len > 0;
  if (t.t_length == 0 && has_data) return 2;
  if (t.multiple != 0 && !is_multi_command(t.command)) return 1;
  if (t.command == ATA_SET_FEATURES && (t.features & 0xFF) == 0x03) return t.is16 ? 4 : 3;
  if (t.command >= 0x5C && t.command <= 0x5F) return t.is16 ? 14 : 9;  // TPM filter
  if (t.t_length != 0 && t.protocol != PROTO_NON_DATA) {
    const bool in = t.protocol == PROTO_PIO_IN || t.protocol == PROTO_UDMA_IN ||
                    (t.protocol == PROTO_DMA && t.t_dir);
    // T_DIR must agree with the protocol and the host buffer with both.
    if (t.t_dir != in) return 2;
    if (!has_data) return 2;
    const bool host_in =
        c.dxfer_direction == SG_DXFER_FROM_DEV || c.dxfer_direction == SG_DXFER_TO_FROM_DEV;
    const bool host_out =
        c.dxfer_direction == SG_DXFER_TO_DEV || c.dxfer_direction == SG_DXFER_TO_FROM_DEV;
    if (in ? !host_in : !host_out) return 2;
  }
  if (d.fx.strict_length && t.t_length != 0 && t.t_length != 3) {
    const std::uint32_t n = t.t_length == 1 ? t.features : t.count;
    const std::uint32_t bytes_implied = t.byt_blok ? n * 512u : n;
    if (bytes_implied != c.dxfer_len) return 2;
  }
  return -1;
}

bool is_vendor_request(const taskfile& t) {
  return t.lba[0] == UCODEPUSH_VENDOR_SIGNATURE[0] && t.lba[1] == UCODEPUSH_VENDOR_SIGNATURE[1] &&
         t.lba[2] == UCODEPUSH_VENDOR_SIGNATURE[2];
}

reply identify(const drive_state& d, const taskfile& t) {
  if (t.protocol != PROTO_PIO_IN) return abort_reply(d, t);
  const auto std_data = build_identify(d);
  bytes data(std_data.begin(), std_data.end());
  if (is_vendor_request(t)) {
    switch (d.fx.vform) {
      case vendor_form::ignore:
        break;
      case vendor_form::reject:
        return abort_reply(d, t);
      case vendor_form::other: {
        data.assign(512, 0);
        std::copy(d.fx.other_text.begin(), d.fx.other_text.end(), data.begin());
        break;
      }
      case vendor_form::long_form:
        if ((t.features & 0xFF) == UCODEPUSH_VENDOR_FEATURE) {
          data.assign(512, 0);
          std::copy(d.long_revision.begin(), d.long_revision.end(), data.begin());
          std::copy(d.fx.suffix.begin(), d.fx.suffix.end(), data.begin() + 464);
        }
        break;
    }
  }
  reply r = success_reply(d, t, echo(t));
  if (t.ck_cond && d.fx.ahci && d.fx.style != sat_style::sat_descriptor) {
    // Linux's ahci takes the result registers of a PIO data-in command from
    // the PIO Setup FIS, whose STATUS still has DRQ set (58h); libata's
    // CK_COND answer turns that into ABORTED COMMAND in its error layout.
    // The data has arrived all the same.
    ata_result a = echo(t);
    a.status = STATUS_PIO_SETUP;
    r = error_reply(d, a);
  }
  r.data_in = std::move(data);
  return r;
}

// DOWNLOAD MICROCODE (ACS-4 7.7): block count in COUNT 7:0 and LBA 7:0
// (bits 15:8), buffer offset in blocks in LBA 23:8.
reply download_microcode(drive_state& d, const taskfile& t, const command& c) {
  const std::uint8_t sub = static_cast<std::uint8_t>(t.features);
  const std::uint32_t blocks = static_cast<std::uint32_t>((t.count & 0xFF) | (t.lba[0] << 8));
  const std::uint64_t offset = static_cast<std::uint64_t>(t.lba[1] | (t.lba[2] << 8)) * 512u;
  if (d.fx.abort_download) return abort_reply(d, t);
  if (sub == 0x0F) {
    if (!activate_staged(d)) return abort_reply(d, t);
    ata_result a = echo(t);
    a.count = 0x02;
    return success_reply(d, t, a);
  }
  if (sub != 0x03 && sub != 0x07 && sub != 0x0E) return abort_reply(d, t);
  if (t.protocol != PROTO_PIO_OUT) return abort_reply(d, t);
  auto data = c.data_out;
  if (d.fx.check_block_count && (blocks == 0 || data.size() != std::size_t{blocks} * 512u))
    return abort_reply(d, t);
  const bool defer = d.fx.activation == ata_activation::as_asked
                         ? sub == 0x0E
                         : d.fx.activation == ata_activation::deferred;
  const dl_result res =
      sub == 0x07 ? download_whole(d, data) : download_segment(d, offset, data, defer);
  if (res == dl_result::bad_offset || res == dl_result::bad_image) return abort_reply(d, t);
  ata_result a = echo(t);
  // COUNT on return: 01h more expected, 02h new microcode applied,
  // 03h saved for later activation.
  a.count = res == dl_result::more ? 0x01 : res == dl_result::staged ? 0x03 : 0x02;
  reply r = success_reply(d, t, a);
  r.consumed = static_cast<std::uint32_t>(data.size());
  return r;
}

}  // namespace

reply sat_error(const drive_state& d, const command& c, std::uint8_t error, std::uint8_t status) {
  ata_result a = echo(parse(c.cdb));
  a.error = error;
  a.status = status;
  return error_reply(d, a);
}

reply atapi_pass_through(const drive_state& d, const command& c) {
  // The ATAPI device aborts the ATA command (IDENTIFY DEVICE among them) and
  // leaves the PACKET signature (ACS: COUNT 01h, LBA 01h/14h/EBh).
  constexpr std::uint8_t KEY_ILLEGAL_REQUEST = 0x05;
  ata_result a = echo(parse(c.cdb));
  a.error = ERR_ABRT;
  a.status = STATUS_ATAPI_ABORT;
  a.count = 0x01;
  const std::uint8_t signature[3] = {0x01, 0x14, 0xEB};
  std::copy(std::begin(signature), std::end(signature), std::begin(a.lba));
  a.device = 0x00;
  reply r;
  if (d.fx.style == sat_style::libata_61) {
    // Linux 6.1: CHECK CONDITION, INVALID FIELD IN CDB, no registers.
    r = check_condition(fixed_sense_sat(KEY_ILLEGAL_REQUEST, 0x24, 0x00, ata_result{0, 0}));
  } else {
    // Linux 6.12: GOOD, with the abort in SAT's fixed layout and no data.
    r.sense = fixed_sense_sat(KEY_ILLEGAL_REQUEST, 0x24, 0x00, a);
  }
  r.report_resid = false;
  return r;
}

reply sat_command(drive_state& d, const command& c) {
  const taskfile t = parse(c.cdb);
  const int field = check_cdb(d, t, c);
  if (field >= 0) {
    return check_condition(
        make_invalid_field(d.fx.sense_format, static_cast<std::uint16_t>(field)));
  }
  switch (t.command) {
    case ATA_IDENTIFY:
      return identify(d, t);
    case ATA_DOWNLOAD_MICROCODE:
      return download_microcode(d, t, c);
    case ATA_CHECK_POWER_MODE: {
      if (t.protocol != PROTO_NON_DATA) return abort_reply(d, t);
      ata_result a = echo(t);
      a.count = 0xFF;  // active or idle
      return success_reply(d, t, a);
    }
    case ATA_FLUSH_CACHE:
    case ATA_FLUSH_CACHE_EXT:
      if (t.protocol != PROTO_NON_DATA) return abort_reply(d, t);
      return success_reply(d, t, echo(t));
    default:
      return abort_reply(d, t);
  }
}

namespace {

void put_ata_string(std::uint8_t* field, const std::string& text, std::size_t chars) {
  std::string s = text.substr(0, chars);
  s.resize(chars, ' ');
  // ATA string rule: the first character of each pair in bits 15:8.
  for (std::size_t k = 0; k + 1 < chars; k += 2) {
    field[k] = static_cast<std::uint8_t>(s[k + 1]);
    field[k + 1] = static_cast<std::uint8_t>(s[k]);
  }
}

void put_word(std::array<std::uint8_t, 512>& b, std::size_t word, std::uint16_t v) {
  put_le16(&b[word * 2], v);
}

}  // namespace

std::array<std::uint8_t, 512> build_identify(const drive_state& d) {
  const identify_fixture& id = d.fx.identify;
  std::array<std::uint8_t, 512> b{};
  put_word(b, 0, id.word0);
  put_ata_string(&b[20], id.serial, 20);  // words 10-19
  put_ata_string(&b[46], d.firmware, 8);  // words 23-26
  put_ata_string(&b[54], id.model, 40);   // words 27-46
  put_word(b, 47, 0x8010);                // READ/WRITE MULTIPLE: 16 sectors
  put_word(b, 48, static_cast<std::uint16_t>(0x4000 | (id.trusted ? 1 : 0)));
  put_word(b, 49, 0x2F00);  // LBA, DMA, IORDY
  put_word(b, 53, 0x0007);
  put_word(b, 59, 0x0110);
  put_word(b, 60, static_cast<std::uint16_t>(id.sectors28));
  put_word(b, 61, static_cast<std::uint16_t>(id.sectors28 >> 16));
  put_word(b, 63, 0x0007);
  put_word(b, 64, 0x0003);
  for (std::size_t w = 65; w <= 68; ++w) put_word(b, w, 0x0078);
  put_word(b, 80, 0x07E0);  // ATA-5 .. ACS-3
  put_word(b, 82, 0x746B);
  // Word 83: bit 14 set, bit 10 48-bit Address, bit 0 DOWNLOAD MICROCODE
  // (clear on a disk without it, as QEMU's emulated disks report).
  const std::uint16_t w83 = static_cast<std::uint16_t>(0x4000 | (id.lba48 ? 0x0400 : 0) |
                                                       (id.download_microcode ? 0x0001 : 0));
  put_word(b, 83, w83);
  put_word(b, 84, 0x4163);
  put_word(b, 85, 0x7469);
  put_word(b, 86, static_cast<std::uint16_t>(0x8000 | (w83 & 0x3FFF)));  // words 119-120 valid
  put_word(b, 87, 0x4163);
  for (std::size_t i = 0; i < 4; ++i)
    put_word(b, 100 + i, static_cast<std::uint16_t>(id.sectors48 >> (16 * i)));
  put_word(b, 106, 0x4000);
  put_word(b, 119, 0x4010);  // segmented DOWNLOAD MICROCODE supported
  put_word(b, 120, 0x4010);
  if (id.marker) b[275] = *id.marker;
  bool checksum_set = false;
  for (const auto& [off, raw] : id.raw) {
    std::copy(raw.begin(), raw.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    if (off + raw.size() > 510) checksum_set = true;
  }
  if (!checksum_set) {
    // Word 255: signature A5h and the checksum that makes the byte sum 0.
    b[510] = 0xA5;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
    b[511] = static_cast<std::uint8_t>(-sum);
  }
  return b;
}

}  // namespace ucsim
