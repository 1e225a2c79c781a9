// What the drive and the host path say they can take: gathered once per
// drive before its download or activation is planned, and put in words for
// the refusals, the fitted segment and the dry run.
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

#include "ata/ata.h"
#include "driver/driver.h"
#include "sg/sg.h"

namespace {

template <typename T>
void note(reported<T>& r, T value, limit_source source) {
  r.value = value;
  r.source = source;
}

// The buffer that INQUIRY reads a VPD page into (page 86h has 64 bytes).
constexpr std::uint32_t VPD_BUFFER = INQ_MIN_LEN;
constexpr std::uint8_t WRITE_BUFFER_OPCODE = 0x3B;
// An offset boundary of 2^24 or more (FFh among them) leaves WRITE BUFFER's
// 24-bit BUFFER OFFSET nothing but 0.
constexpr unsigned MAX_BOUNDARY = 24;

// Each source, in the order of limit_source: its name in the report, and
// who reported it in the refusal's words.
struct source_words {
  const char* name;
  const char* reporter;
};
constexpr source_words SOURCES[] = {
    {"not-reported", "nobody"},
    {"identify", "the drive: IDENTIFY DEVICE data"},
    {"identify-log", "the drive: IDENTIFY DEVICE data log"},
    {"rsoc", "the drive: REPORT SUPPORTED OPERATION CODES"},
    {"vpd-86h", "the drive: Extended INQUIRY Data VPD page"},
    {"read-buffer", "the drive: READ BUFFER descriptor"},
    {"host", "the host path"},
};
static_assert(std::size(SOURCES) == SOURCE_HOST + 1, "a row for every source");

const source_words& words_of(limit_source s) {
  return s < std::size(SOURCES) ? SOURCES[s] : SOURCES[0];
}

const char* reporter(limit_source s) {
  return words_of(s).reporter;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[256];
  std::va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

std::string by(limit_source s) {
  return format(" (reported by %s)", reporter(s));
}

// One reported limit of the dry run's line, with its source.
template <typename T>
void add(std::string& out, const reported<T>& r, const std::string& what) {
  if (!r.value) return;
  out += format("%s%s (%s)", out.empty() ? "" : ", ", what.c_str(), limit_source_name(r.source));
}

// A reported yes or no: "WRITE BUFFER yes (rsoc)".
void add_flag(std::string& out, const reported<bool>& r, const char* what) {
  if (r.value) add(out, r, format("%s %s", what, *r.value ? "yes" : "no"));
}

unsigned long long ull(std::uint64_t v) {
  return static_cast<unsigned long long>(v);
}

}  // namespace

const char* limit_source_name(limit_source s) {
  return words_of(s).name;
}

drive_limits limits_from_identity(const drive_identity& id) {
  drive_limits l{};
  if (id.drive_type == DRIVE_SCSI) return l;
  const identify_download_caps& c = id.download_caps;
  if (c.microcode_reported) note(l.download_microcode, c.microcode, SOURCE_IDENTIFY);
  if (c.offsets_reported) note(l.offsets_method, c.offsets, SOURCE_IDENTIFY);
  if (c.min_blocks != 0) note(l.min_blocks, c.min_blocks, SOURCE_IDENTIFY);
  if (c.max_blocks != 0) note(l.max_blocks, c.max_blocks, SOURCE_IDENTIFY);
  return l;
}

drive_limits read_drive_limits(int fd, const drive_identity& id, const limits_probe& what) {
  drive_limits l = limits_from_identity(id);
  // The SCSI probes go to a disk only: other device types give their
  // operation codes other meanings (to an MMC drive A3h is SEND KEY, which
  // can set its region), and a device whose type is not known may be one.
  const bool disk = id.device.known && id.device.type == PERIPHERAL_DIRECT_ACCESS;
  if (what.write_buffer && disk) {
    rsoc_answer rsoc{};
    send_rsoc_one_command(fd, WRITE_BUFFER_OPCODE, &rsoc);
    if (rsoc.reported && rsoc.support != RSOC_SUPPORT_NOT_AVAILABLE) {
      const bool supported =
          rsoc.support == RSOC_SUPPORT_STANDARD || rsoc.support == RSOC_SUPPORT_VENDOR;
      // Reserved SUPPORT values say nothing.
      if (supported || rsoc.support == RSOC_SUPPORT_NOT_SUPPORTED) {
        note(l.write_buffer, supported, SOURCE_RSOC);
      }
    }
    if (rsoc.timeouts && rsoc.recommended_s != 0) {
      note(l.timeout_s, rsoc.recommended_s, SOURCE_RSOC);
    }
    if (what.sends_data) {
      std::uint8_t page[VPD_BUFFER] = {};
      inq_answer answer{};
      if (send_inq(fd, page, sizeof page, VPD_EXTENDED_INQUIRY, &answer) >= 0) {
        const std::uint8_t at = extended_inquiry_activation(page, answer);
        if (at == ACTIVATE_BEFORE_COMPLETION) {
          note(l.activation, ACTIVATES_BEFORE_COMPLETION, SOURCE_VPD_86H);
        } else if (at == ACTIVATE_AFTER_RESET) {
          note(l.activation, ACTIVATES_AFTER_RESET, SOURCE_VPD_86H);
        }
      }
      read_buffer_descriptor rb{};
      send_read_buffer_descriptor(fd, 0, &rb);
      if (rb.reported) {
        note(l.offset_boundary, rb.offset_boundary, SOURCE_READ_BUFFER);
        note(l.buffer_capacity, rb.capacity, SOURCE_READ_BUFFER);
      }
    }
  } else if (what.deferred && id.drive_type != DRIVE_SCSI) {
    const identify_log_caps log =
        ata_read_supported_capabilities(ata_target(fd, id), id.download_caps);
    if (log.reported) note(l.deferred_download, log.offsets_deferred, SOURCE_IDENTIFY_LOG);
  }
  if (what.sends_data) {
    std::uint32_t bytes = 0;
    if (sg_host_max_transfer(fd, &bytes) == 0) note(l.host_max_bytes, bytes, SOURCE_HOST);
  }
  return l;
}

std::string describe_breach(const limit_breach& b, const drive_limits& l) {
  std::string who = by(b.source);
  const unsigned long long asked = ull(b.asked);
  switch (b.kind) {
    case LIMIT_NO_DOWNLOAD_MICROCODE:
      return format("the drive has no DOWNLOAD MICROCODE%s", who.c_str());
    case LIMIT_NO_OFFSETS_METHOD:
    case LIMIT_NO_DEFERRED:
      return format(
          "DOWNLOAD MICROCODE subcommand %02Xh needs %s, which the drive lacks%s", unsigned{b.mode},
          b.kind == LIMIT_NO_DEFERRED ? "deferred download" : "the offsets method", who.c_str());
    case LIMIT_NO_WRITE_BUFFER:
      return format("the drive does not support WRITE BUFFER%s", who.c_str());
    case LIMIT_HOST_TRANSFER:
      return format(
          "a transfer of %llu bytes is larger than the %llu bytes the host path carries "
          "per command%s",
          asked, ull(l.host_max_bytes.value.value_or(0)), who.c_str());
    case LIMIT_SEGMENT_RANGE: {
      const unsigned least = l.min_blocks.value.value_or(0);
      const unsigned most = l.max_blocks.value.value_or(0);
      if (least != 0 && most != 0) {
        return format(
            "a segment of %llu blocks is outside the %u to %u blocks the drive takes per "
            "transfer%s",
            asked, least, most, who.c_str());
      }
      if (least != 0) {
        return format(
            "a segment of %llu blocks is below the %u blocks the drive takes at least "
            "per transfer%s",
            asked, least, who.c_str());
      }
      return format(
          "a segment of %llu blocks is above the %u blocks the drive takes at most per "
          "transfer%s",
          asked, most, who.c_str());
    }
    case LIMIT_BUFFER_CAPACITY:
      return format("the image of %llu bytes is larger than the drive's buffer of %llu bytes%s",
                    asked, ull(l.buffer_capacity.value.value_or(0)), who.c_str());
    case LIMIT_OFFSET_BOUNDARY: {
      const unsigned n = l.offset_boundary.value.value_or(0);
      if (n >= MAX_BOUNDARY) {
        return format(
            "segments of %llu bytes need buffer offsets other than 0, which the drive "
            "does not take%s",
            asked, who.c_str());
      }
      return format(
          "segment offsets in steps of %llu bytes are not on the drive's offset "
          "boundary of %llu bytes%s",
          asked, 1ULL << n, who.c_str());
    }
  }
  return who;
}

std::string describe_limits(const drive_limits& l) {
  std::string out;
  if (const auto& v = l.host_max_bytes.value) {
    add(out, l.host_max_bytes, format("host path %llu bytes per command", ull(*v)));
  }
  add_flag(out, l.download_microcode, "DOWNLOAD MICROCODE");
  add_flag(out, l.offsets_method, "offsets method");
  if (const auto& v = l.min_blocks.value) add(out, l.min_blocks, format("least %u blocks", *v));
  if (const auto& v = l.max_blocks.value) add(out, l.max_blocks, format("most %u blocks", *v));
  add_flag(out, l.deferred_download, "deferred download");
  add_flag(out, l.write_buffer, "WRITE BUFFER");
  if (const auto& v = l.timeout_s.value) {
    add(out, l.timeout_s, format("recommended timeout %llu s", ull(*v)));
  }
  if (const auto& v = l.activation.value) {
    add(out, l.activation,
        format("new microcode runs %s",
               *v == ACTIVATES_AFTER_RESET ? "after a reset" : "before the download completes"));
  }
  if (const auto& v = l.offset_boundary.value) {
    add(out, l.offset_boundary,
        *v >= MAX_BOUNDARY ? format("buffer offset 0 only")
                           : format("offset boundary %llu bytes", 1ULL << *v));
  }
  if (const auto& v = l.buffer_capacity.value) {
    add(out, l.buffer_capacity, format("buffer %llu bytes", ull(*v)));
  }
  return out.empty() ? format("none reported") : out;
}

std::string print_limit_refusal(const char* dev, const limit_breach& b, const drive_limits& l) {
  return print_line("Error: %s: %s; nothing is sent", dev, describe_breach(b, l).c_str());
}

void print_ignored_limit(const char* dev, const limit_breach& b, const drive_limits& l) {
  std::printf("WARNING: %s: %s; sent all the same (--ignore-drive-limits)\n", dev,
              describe_breach(b, l).c_str());
}
