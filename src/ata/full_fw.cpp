// The full firmware revision: standard IDENTIFY DEVICE, then its vendor form.
#include <cstdio>
#include <cstring>

#include "ata/ata.h"
#include "ata/sat.h"
#include "build_config.h"
#include "sg/bytes.h"
#include "sg/sg.h"

namespace {

constexpr std::size_t LONG_REV_BYTES = 40;  // bytes 0-39 of the vendor answer
constexpr std::size_t SUFFIX_OFFSET = 464;  // bytes 464-467 of the vendor answer
constexpr std::size_t SUFFIX_BYTES = 4;
constexpr int MAX_DOTS = 3;

// The placing rule: bytes go to the output one after another, blanks are
// dropped wherever they stand (a zero byte is not a blank). The output holds
// at most 45 bytes by construction, and the caller gave at least 46.
struct placer {
  char* out;
  std::size_t pos;
  void place(std::uint8_t c) {
    if (!sat::is_blank(c)) out[pos++] = static_cast<char>(c);
  }
};

bool is_marked(const std::uint8_t* identify) {
  return (ata_word(identify, sat::ID_VENDOR_MARKER_WORD) >> 8) == UCODEPUSH_VENDOR_MARKER;
}

// The IDENTIFY firmware revision by the ATA string rule, blanks dropped.
void place_identify_revision(const std::uint8_t* identify, placer& p) {
  char revision[IDENTIFY_FW_REV_LEN];
  identify_fw_revision(identify, revision);
  for (const char c : revision) p.place(static_cast<std::uint8_t>(c));
}

}  // namespace

int full_fw_from_answers(const std::uint8_t* first, const std::uint8_t* second, char* pdata,
                         std::uint32_t len) {
  if (first == nullptr || second == nullptr || pdata == nullptr || len < FULL_FW_MIN_LEN) {
    return -1;
  }
  std::memset(pdata, 0, len);
  placer p{pdata, 0};

  if (is_marked(first)) {
    // Dotted form: the long revision, at most three dots of it, then the
    // suffix behind one free position that becomes "." when a suffix byte
    // was placed.
    int dots = 0;
    for (std::size_t i = 0; i < LONG_REV_BYTES && second[i] != 0; ++i) {
      if (second[i] == '.' && ++dots > MAX_DOTS) break;
      p.place(second[i]);
    }
    const std::size_t free_pos = p.pos;
    p.pos = free_pos + 1;
    for (std::size_t i = 0; i < SUFFIX_BYTES; ++i) p.place(second[SUFFIX_OFFSET + i]);
    if (p.pos > free_pos + 1) {
      pdata[free_pos] = '.';
    } else {
      p.pos = free_pos;
    }
    return static_cast<int>(p.pos);
  }

  if (ata_word(second, 0) == ata_word(first, 0)) {
    // The drive ignored the vendor form.
    place_identify_revision(first, p);
  } else {
    for (std::size_t i = 0; i < LONG_REV_BYTES && second[i] != 0; ++i) p.place(second[i]);
  }
  return static_cast<int>(p.pos);
}

int get_full_fw(const ata_device& dev, char* pdata, std::uint32_t len, drive_type type) {
  if (pdata == nullptr || len < FULL_FW_MIN_LEN) {
    fprintf(stderr, "%s: pdata must be a valid pointer to a buffer of at least %d bytes",
            "get_full_fw", static_cast<int>(FULL_FW_MIN_LEN));
    return -1;
  }
  if (type == DRIVE_SCSI) return -1;

  // One buffer for both answers: the vendor answer overwrites the first only
  // as far as the transport writes it.
  std::uint8_t buf[ATA_IDENTIFY_LEN] = {};
  ata_command cmd = sat::identify_command(buf, false, true);
  ata_reply r = ata_pass_through(dev, cmd);
  if (r.rc < 0) return r.rc;
  if (!identify_answered(r)) return -1;
  std::uint8_t first[ATA_IDENTIFY_LEN];
  std::memcpy(first, buf, sizeof first);

  // Vendor form: the signature in LBA LOW, MID, HIGH and, on marked drives
  // only, the vendor feature code in FEATURES.
  cmd.tf.lba = std::uint64_t{UCODEPUSH_VENDOR_SIGNATURE[0]} |
               std::uint64_t{UCODEPUSH_VENDOR_SIGNATURE[1]} << 8 |
               std::uint64_t{UCODEPUSH_VENDOR_SIGNATURE[2]} << 16;
  if (is_marked(first)) cmd.tf.features = UCODEPUSH_VENDOR_FEATURE;
  std::memset(pdata, 0, len);
  r = ata_pass_through(dev, cmd);
  if (r.rc < 0) return r.rc;
  if (!identify_answered(r)) {
    // A drive that refuses the vendor form has its revision in the standard
    // data, as one that ignores the form; the buffer holds no answer.
    placer p{pdata, 0};
    place_identify_revision(first, p);
    return static_cast<int>(p.pos);
  }
  return full_fw_from_answers(first, buf, pdata, len);
}
