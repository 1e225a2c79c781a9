// The download plan: every decision of a download made from the settings,
// the drive and the image's length, before anything is read or sent. The
// real run and the dry run share it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"

forced_notice choose_method(int force, drive_type type, bool* write_buffer) {
  if (force == FORCE_WRITE_BUFFER) {
    *write_buffer = true;
    return type != DRIVE_SCSI ? NOTICE_WRITE_BUFFER_ON_ATA : NOTICE_WRITE_BUFFER;
  }
  if (force == FORCE_ATA) {
    *write_buffer = false;
    return type == DRIVE_SCSI ? NOTICE_ATA_ON_SCSI : NOTICE_ATA;
  }
  *write_buffer = type == DRIVE_SCSI;
  return NOTICE_NONE;
}

download_method choose_download_method(const run_settings& s, const drive_identity& id,
                                       const run_state& st) {
  download_method m{};
  m.notice = choose_method(s.force_wb | s.force_ata, id.drive_type, &m.write_buffer);
  if (m.write_buffer) {
    m.mode = s.defer               ? WB_MODE_DOWNLOAD_OFFSETS_DEFER
             : s.segment_size != 0 ? WB_MODE_DOWNLOAD_OFFSETS_SAVE
                                   : WB_MODE_DOWNLOAD_SAVE;
  } else {
    m.mode = st.whole_image_ata ? ATA_DL_WHOLE_SAVE : s.dl_mode;
  }
  return m;
}

namespace {

constexpr std::uint32_t BLOCK_BYTES = 512;
// The largest segment -s can ask for.
constexpr std::uint16_t SETTING_MAX_SEGMENT = 0xFF;

bool from_host(const limit_breach& b) {
  return b.source == SOURCE_HOST;
}

// The limits that hold: with --ignore-drive-limits only the host path's.
drive_limits limits_in_force(const run_settings& s, const drive_limits& l) {
  if (!s.ignore_drive_limits) return l;
  drive_limits host{};
  host.host_max_bytes = l.host_max_bytes;
  return host;
}

// The drive's limits sent past with --ignore-drive-limits.
std::vector<limit_breach> ignored_of(const run_settings& s, std::vector<limit_breach> all) {
  if (!s.ignore_drive_limits) return {};
  std::erase_if(all, from_host);
  return all;
}

// A breach a smaller or larger segment can mend.
bool fits_by_size(const limit_breach& b) {
  return b.kind == LIMIT_HOST_TRANSFER || b.kind == LIMIT_SEGMENT_RANGE ||
         b.kind == LIMIT_OFFSET_BOUNDARY;
}

plan_refusal plan_method(bool write_buffer, std::uint8_t mode, std::uint16_t segment,
                         std::uint64_t len, transfer_plan* t) {
  return write_buffer ? plan_write_buffer(mode, static_cast<std::uint8_t>(segment), len, t)
                      : plan_ata_download(mode, segment, len, t);
}

// The largest segment whose plan the method takes and that breaks no limit,
// from the most the drive takes per DOWNLOAD MICROCODE (or the largest -s
// can ask, or the drive's least when that is larger) down; 0 when none
// fits.
std::uint16_t largest_fitting_segment(const drive_limits& l, bool write_buffer, std::uint8_t mode,
                                      std::uint64_t len) {
  std::uint16_t top = SETTING_MAX_SEGMENT;
  if (!write_buffer && l.max_blocks.value) {
    top = *l.max_blocks.value;
  } else if (!write_buffer && l.min_blocks.value) {
    top = std::max(top, *l.min_blocks.value);
  }
  for (std::uint16_t seg = top; seg > 0; --seg) {
    transfer_plan t{};
    if (plan_method(write_buffer, mode, seg, len, &t) == PLAN_OK &&
        judge_limits(l, write_buffer, mode, &t).empty()) {
      return seg;
    }
  }
  return 0;
}

// The recommended WRITE BUFFER timeout when it is longer than the
// program's own.
std::uint32_t timeout_for(const drive_limits& l, bool write_buffer) {
  if (!write_buffer || !l.timeout_s.value) return SG_DOWNLOAD_TIMEOUT_MS;
  const std::uint64_t ms = std::uint64_t{*l.timeout_s.value} * 1000;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(ms, SG_DOWNLOAD_TIMEOUT_MS, UINT32_MAX));
}

bool is_offsets_subcommand(std::uint8_t mode) {
  return mode == ATA_DL_OFFSETS_SAVE || mode == ATA_DL_OFFSETS_DEFER;
}

}  // namespace

std::vector<limit_breach> judge_limits(const drive_limits& l, bool write_buffer, std::uint8_t mode,
                                       const transfer_plan* t) {
  std::vector<limit_breach> out;
  const auto breach = [&](limit_kind kind, limit_source source, std::uint64_t asked) {
    out.push_back({kind, source, mode, asked});
  };
  const bool deferred = mode == ATA_DL_OFFSETS_DEFER || mode == ATA_DL_ACTIVATE;
  if (write_buffer) {
    // SPC-5 REPORT SUPPORTED OPERATION CODES: SUPPORT 001b, not supported.
    if (l.write_buffer.value == false) breach(LIMIT_NO_WRITE_BUFFER, l.write_buffer.source, 0);
  } else {
    // ACS-4 IDENTIFY DEVICE data: words 83/86 bit 0, words 119/120 bit 4;
    // the IDENTIFY DEVICE data log: DM OFFSETS DEFERRED SUPPORTED.
    if (l.download_microcode.value == false) {
      breach(LIMIT_NO_DOWNLOAD_MICROCODE, l.download_microcode.source, 0);
    }
    if (is_offsets_subcommand(mode) && l.offsets_method.value == false) {
      breach(LIMIT_NO_OFFSETS_METHOD, l.offsets_method.source, 0);
    }
    if (deferred && l.deferred_download.value == false) {
      breach(LIMIT_NO_DEFERRED, l.deferred_download.source, 0);
    }
  }
  if (t == nullptr) return out;
  // The largest command sent: a full transfer, or the whole image when it
  // is shorter.
  const std::uint64_t largest = std::min<std::uint64_t>(t->transfer_bytes, t->len);
  if (l.host_max_bytes.value && largest > *l.host_max_bytes.value) {
    breach(LIMIT_HOST_TRANSFER, l.host_max_bytes.source, largest);
  }
  if (!write_buffer && is_offsets_subcommand(mode)) {
    // ACS-4 IDENTIFY DEVICE data words 234 and 235: blocks per transfer
    // of the offsets method.
    const std::uint64_t blocks = t->transfer_bytes / BLOCK_BYTES;
    const bool low = l.min_blocks.value && blocks < *l.min_blocks.value;
    const bool high = l.max_blocks.value && blocks > *l.max_blocks.value;
    if (low || high) {
      breach(LIMIT_SEGMENT_RANGE, low ? l.min_blocks.source : l.max_blocks.source, blocks);
    }
  }
  if (write_buffer) {
    // SPC-5 READ BUFFER descriptor: BUFFER CAPACITY and OFFSET BOUNDARY.
    if (l.buffer_capacity.value && t->len > *l.buffer_capacity.value) {
      breach(LIMIT_BUFFER_CAPACITY, l.buffer_capacity.source, t->len);
    }
    if (l.offset_boundary.value && t->transfers > 1) {
      const unsigned n = *l.offset_boundary.value;
      // Offsets go up in steps of the transfer size; FFh (and any boundary
      // beyond the 24-bit BUFFER OFFSET) allows offset 0 alone.
      constexpr unsigned MAX_BOUNDARY = 24;
      const bool off = n >= MAX_BOUNDARY || t->transfer_bytes % (std::uint32_t{1} << n) != 0;
      if (off) breach(LIMIT_OFFSET_BOUNDARY, l.offset_boundary.source, t->transfer_bytes);
    }
  }
  return out;
}

download_plan plan_download(const run_settings& s, const drive_identity& id, const run_state& st,
                            std::uint64_t len, const drive_limits& limits) {
  download_plan p;
  // The image length is a signed 32-bit value; WRITE BUFFER and DOWNLOAD
  // MICROCODE could not address more anyway.
  if (len > INT32_MAX) {
    p.stop = STOP_FILE_TOO_LARGE;
    return p;
  }
  const download_method m = choose_download_method(s, id, st);
  p.write_buffer = m.write_buffer;
  p.notice = m.notice;
  p.method_known = true;
  p.transfers.mode = m.mode;
  if (!p.write_buffer && !takes_ata_pass_through(id.device)) {
    p.stop = STOP_NOT_A_DISK;
    return p;
  }
  const drive_limits in_force = limits_in_force(s, limits);
  // A command the drive lacks goes nowhere, whatever the image.
  if (const auto lacking = judge_limits(in_force, p.write_buffer, m.mode, nullptr);
      !lacking.empty()) {
    p.stop = STOP_LIMIT;
    p.breach = lacking.front();
    return p;
  }
  p.segment_blocks = s.segment_size;
  p.refusal = plan_method(p.write_buffer, m.mode, p.segment_blocks, len, &p.transfers);
  if (p.refusal != PLAN_OK) {
    p.stop = STOP_TRANSFERS;
    return p;
  }
  std::vector<limit_breach> broken = judge_limits(in_force, p.write_buffer, m.mode, &p.transfers);
  // The default segment (no -s, -e or -u) gives way to the largest that
  // fits, when a size can mend what it breaks; a size given is judged as it
  // is.
  const bool default_segment =
      s.size_count == 0 && !s.unsegmented && p.segment_blocks != 0 && !p.transfers.whole_image;
  if (!broken.empty() && default_segment &&
      std::all_of(broken.begin(), broken.end(), fits_by_size)) {
    if (const std::uint16_t seg = largest_fitting_segment(in_force, p.write_buffer, m.mode, len);
        seg != 0) {
      p.fitted = broken.front();
      p.segment_blocks = seg;
      plan_method(p.write_buffer, m.mode, seg, len, &p.transfers);
      broken.clear();
    }
  }
  if (!broken.empty()) {
    p.stop = STOP_LIMIT;
    p.breach = broken.front();
    return p;
  }
  p.ignored = ignored_of(s, judge_limits(limits, p.write_buffer, m.mode, &p.transfers));
  p.transfers.timeout_ms = timeout_for(limits, p.write_buffer);
  return p;
}

activation_plan plan_activation(const run_settings& s, const drive_identity& id,
                                const drive_limits& limits) {
  activation_plan a;
  a.notice = choose_method(s.force_wb | s.force_ata, id.drive_type, &a.write_buffer);
  const auto broken =
      judge_limits(limits_in_force(s, limits), a.write_buffer, WB_MODE_ACTIVATE_DEFERRED, nullptr);
  if (!broken.empty()) a.breach = broken.front();
  a.ignored =
      ignored_of(s, judge_limits(limits, a.write_buffer, WB_MODE_ACTIVATE_DEFERRED, nullptr));
  a.timeout_ms = timeout_for(limits, a.write_buffer);
  return a;
}

namespace {

std::string print_not_a_disk(const drive_identity& id) {
  return print_line(
      "Error: not a disk (peripheral device type 0x%02x): no ATA PASS-THROUGH is sent",
      static_cast<unsigned>(id.device.type));
}

}  // namespace

bool refuse_pass_through(bool write_buffer, const drive_identity& id) {
  if (write_buffer || takes_ata_pass_through(id.device)) return false;
  print_not_a_disk(id);
  return true;
}

void print_forced_notice(forced_notice notice) {
  // The warnings are worded as shipped ("a ATA drive"): scripts match them.
  if (notice == NOTICE_WRITE_BUFFER_ON_ATA) {
    std::puts("WARNING: Option forces WRITE BUFFER CMD method on a ATA drive");
  } else if (notice == NOTICE_ATA_ON_SCSI) {
    std::puts("WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive");
  }
  if (notice == NOTICE_WRITE_BUFFER || notice == NOTICE_WRITE_BUFFER_ON_ATA) {
    std::puts("Force write buffer command");
  } else if (notice == NOTICE_ATA || notice == NOTICE_ATA_ON_SCSI) {
    std::puts("Force ata passthrough");
  }
}

std::string print_plan_notices(const download_plan& p, const drive_identity& id, std::uint64_t len,
                               const char* dev, const drive_limits& limits) {
  if (p.stop == STOP_FILE_TOO_LARGE) {
    return print_line("Error: the fw file is too large (%llu bytes; 2 GiB or more)",
                      static_cast<unsigned long long>(len));
  }
  print_forced_notice(p.notice);
  if (p.stop == STOP_NOT_A_DISK) return print_not_a_disk(id);
  if (p.stop == STOP_LIMIT) return print_limit_refusal(dev, p.breach, limits);
  if (p.stop == STOP_TRANSFERS) {
    return p.write_buffer ? print_write_buffer_refusal(p.refusal, p.transfers.mode, len)
                          : print_ata_download_refusal(p.refusal, len);
  }
  if (p.stop != STOP_NONE) return {};
  if (p.fitted) {
    std::printf("%s: segments of %u blocks, not the default %u: %s\n", dev,
                static_cast<unsigned>(p.segment_blocks), unsigned{DEFAULT_SEGMENT_BLOCKS},
                describe_breach(*p.fitted, limits).c_str());
  }
  for (const limit_breach& b : p.ignored) print_ignored_limit(dev, b, limits);
  return {};
}
