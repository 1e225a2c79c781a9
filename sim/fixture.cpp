// Fixture parsing: JSON text -> plain records, with every key checked so a
// misspelt key fails the test instead of silently doing nothing.
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "build_config.h"
#include "sim.h"

namespace ucsim {
namespace {

using nlohmann::json;

// Ends parsing with a std::runtime_error whose text is the path of the value and then the
// complaint, such as "fixture.drives[0].faults[1].nth: is 1-based". Because it is [[noreturn]],
// callers go on after the check as if the value were good, and a function may end in a call to it
// without a return.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// Must run before the members of an object are read: it proves that j is an object and that no key
// outside the allowed set is present. It doesn't ask for missing keys; each parser does that
// itself. Where "comment" is allowed, it is accepted here and then not read, which gives fixtures
// a place for notes.
void check_keys(const json& j, const std::string& where, const std::set<std::string>& allowed) {
  if (!j.is_object()) bad(where, "must be an object");
  for (const auto& [k, v] : j.items()) {
    if (!allowed.contains(k)) bad(where, "unknown key \"" + k + "\"");
  }
}

// A number given as a JSON integer or as a string ("0x3f", "63").
std::uint64_t get_number(const json& v, const std::string& where, std::uint64_t max) {
  std::uint64_t n = 0;
  // A negative integer fails both tests and ends at the last else, as does a number written as a
  // fraction or with an exponent (1e3), which the JSON library holds as floating point.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    n = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) bad(where, "empty number");
    std::size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x3f" and "63" both give 63, while a leading 0
      // means octal, so "010" gives 8.
      n = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      // Reached both for text that has no leading number and for one too large for 64 bits, since
      // stoull throws for either.
      bad(where, "not a number: \"" + s + "\"");
    }
    // stoull stops at the first character it can't use and reports success, so "63k" would pass as
    // 63. Here used is 2 and the length 3, and the value is refused.
    if (used != s.size()) bad(where, "not a number: \"" + s + "\"");
  } else {
    bad(where, "must be a non-negative number");
  }
  // The limit is tested on the full 64-bit value, before a caller narrows it. Without this, 0x100
  // read through get_u8 would turn into 0.
  if (n > max) bad(where, "value " + std::to_string(n) + " is too large");
  return n;
}

// The three fixed-width readers differ only in the limit they hand to get_number. The limit must
// match the width of the cast, which then can't drop bits.
std::uint8_t get_u8(const json& v, const std::string& where) {
  return static_cast<std::uint8_t>(get_number(v, where, 0xFF));
}
std::uint16_t get_u16(const json& v, const std::string& where) {
  return static_cast<std::uint16_t>(get_number(v, where, 0xFFFF));
}
std::uint32_t get_u32(const json& v, const std::string& where) {
  return static_cast<std::uint32_t>(get_number(v, where, 0xFFFFFFFFu));
}

// Takes only a JSON boolean; 0, 1 and "true" are refused instead of being converted.
bool get_bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "must be true or false");
  return v.get<bool>();
}

std::string get_string(const json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "must be a string");
  return v.get<std::string>();
}

// Looks the name up by exact, case-sensitive match. The result 0 means that the name isn't in the
// table, which is unambiguous because no errno has the value 0.
int errno_by_name(const std::string& name) {
  static const std::pair<const char*, int> names[] = {
      {"EPERM", EPERM},         {"ENOENT", ENOENT},     {"EIO", EIO},
      {"ENXIO", ENXIO},         {"EBADF", EBADF},       {"EAGAIN", EAGAIN},
      {"ENOMEM", ENOMEM},       {"EACCES", EACCES},     {"EFAULT", EFAULT},
      {"EBUSY", EBUSY},         {"ENODEV", ENODEV},     {"EINVAL", EINVAL},
      {"ENFILE", ENFILE},       {"EMFILE", EMFILE},     {"ENOTTY", ENOTTY},
      {"ENOSYS", ENOSYS},       {"EROFS", EROFS},       {"ENOTDIR", ENOTDIR},
      {"ETIMEDOUT", ETIMEDOUT}, {"EMSGSIZE", EMSGSIZE}, {"EOVERFLOW", EOVERFLOW},
      {"EINTR", EINTR},
  };
  for (const auto& [n, v] : names) {
    if (name == n) return v;
  }
  return 0;
}

// An errno given as a number or a name ("EACCES").
int get_errno(const json& v, const std::string& where) {
  // A string is tried as a name first. One that isn't in the table falls through to get_number, so
  // "13" still works as a number, and an unlisted name fails there with "not a number".
  if (v.is_string()) {
    const int e = errno_by_name(v.get<std::string>());
    if (e != 0) return e;
  }
  // 0 passes this check, so a caller for which 0 makes no sense has to refuse it, as parse_fault
  // does for ioctl_errno.
  const auto n = get_number(v, where, 4095);
  return static_cast<int>(n);
}

// Returns the value of one hex digit in either case, or -1 for any other character, which get_hex
// uses to reject the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "de ad be ef", "deadbeef" or "de:ad"; blanks and colons between bytes.
bytes get_hex(const json& v, const std::string& where) {
  const std::string s = get_string(v, where);
  bytes out;
  // Holds the first digit of a byte until the second arrives, and -1 between bytes. For "de", d
  // sets it to 13, then e pushes 13 * 16 + 14 = 222 (0xDE) and sets it back to -1.
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == ':' || c == '\t') {
      // A separator may stand only between whole bytes: "de ad" is fine, "d ead" is refused.
      // Otherwise a dropped digit would silently shift the digits after it into other bytes.
      if (hi >= 0) bad(where, "odd hex digit in \"" + s + "\"");
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) bad(where, "not hex: \"" + s + "\"");
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  if (hi >= 0) bad(where, "odd number of hex digits in \"" + s + "\"");
  // Text with no digits gives an empty result and no error, so callers that need a certain length
  // check the size themselves.
  return out;
}

sense_code get_sense_code(const json& j, const std::string& where) {
  check_keys(j, where, {"asc", "ascq"});
  sense_code c;
  // The contains() test has to come before the read: j is const, and operator[] on a const json
  // object is undefined for a missing key. The other parsers keep the same order.
  if (!j.contains("asc")) bad(where, "needs \"asc\"");
  c.asc = get_u8(j["asc"], where + ".asc");
  if (j.contains("ascq")) c.ascq = get_u8(j["ascq"], where + ".ascq");
  return c;
}

sense_fmt get_sense_fmt(const json& v, const std::string& where) {
  const std::string s = get_string(v, where);
  if (s == "fixed") return sense_fmt::fixed;
  if (s == "descriptor") return sense_fmt::descriptor;
  // Needs no return after it, since bad() doesn't come back.
  bad(where, "must be \"fixed\" or \"descriptor\"");
}

// Reads one image that the drive takes. find_image compares the size first and then whichever of
// the two checksums is given, so an entry with only a size matches any data of that length. The
// first matching entry wins, which makes the order of the list matter.
accept_image parse_accept(const json& j, const std::string& where) {
  check_keys(
      j, where,
      {"size", "crc32", "sha256", "new_inquiry_revision", "new_firmware", "new_long_revision"});
  accept_image a;
  if (!j.contains("size")) bad(where, "needs \"size\"");
  a.size = get_u32(j["size"], where + ".size");
  // With a size of 0 and no checksum, find_image would match an empty download and activate it.
  if (a.size == 0) bad(where + ".size", "must not be 0");
  if (j.contains("crc32")) {
    const bytes b = get_hex(j["crc32"], where + ".crc32");
    if (b.size() != 4) bad(where + ".crc32", "must be 8 hex digits");
    // The digits are read with the most significant byte first, as a CRC is usually printed:
    // "12345678" becomes 0x12345678. The size check above makes the four indexes valid.
    a.crc32 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
              (std::uint32_t{b[2]} << 8) | b[3];
  }
  if (j.contains("sha256")) {
    a.sha256 = get_hex(j["sha256"], where + ".sha256");
    // sha256_equals also compares the lengths, so a digest of another size would never match, and
    // the mistake would look like a drive refusing the image. It is reported here instead.
    if (a.sha256->size() != 32) bad(where + ".sha256", "must be 64 hex digits");
  }
  // A revision that isn't given stays unset, and activate() then leaves that revision of the drive
  // as it was.
  if (j.contains("new_inquiry_revision"))
    a.new_inquiry_revision = get_string(j["new_inquiry_revision"], where);
  if (j.contains("new_firmware")) a.new_firmware = get_string(j["new_firmware"], where);
  if (j.contains("new_long_revision"))
    a.new_long_revision = get_string(j["new_long_revision"], where);
  return a;
}

// Reads one injected fault: which commands it matches, and what it does to them. At least one
// match key is required, and at least one answer or a delay. The checks that depend on the number
// of answers come after all the answers have been read.
fault parse_fault(const json& j, const std::string& where) {
  check_keys(j, where,
             {"nth", "opcode", "ata_command", "ata_features", "occurrence", "count", "ioctl_errno",
              "host_status", "driver_status", "status", "sense", "unit_attention", "ata_error",
              "ata_status", "delay_ms", "resid", "comment"});
  fault f;
  if (j.contains("nth")) {
    // The whole 64-bit range is allowed, so the only value refused is 0, because counting starts
    // at 1.
    f.nth = get_number(j["nth"], where + ".nth", UINT64_MAX);
    if (*f.nth == 0) bad(where + ".nth", "is 1-based");
  }
  if (j.contains("opcode")) f.opcode = get_u8(j["opcode"], where + ".opcode");
  if (j.contains("ata_command")) f.ata_command = get_u8(j["ata_command"], where + ".ata_command");
  if (j.contains("ata_features"))
    f.ata_features = get_u8(j["ata_features"], where + ".ata_features");
  if (!f.nth && !f.opcode && !f.ata_command && !f.ata_features)
    bad(where, "needs a match: \"nth\", \"opcode\", \"ata_command\" or \"ata_features\"");
  if (j.contains("occurrence")) {
    f.occurrence = get_u32(j["occurrence"], where + ".occurrence");
    if (f.occurrence == 0) bad(where + ".occurrence", "is 1-based");
  }
  if (j.contains("count")) f.count = get_u32(j["count"], where + ".count");
  // Counts the kinds of answer given, not the keys. The sense object adds one whatever it holds,
  // while ata_status, delay_ms and resid add none, because they only go along with something else.
  int answers = 0;
  if (j.contains("ioctl_errno")) {
    f.ioctl_errno = get_errno(j["ioctl_errno"], where + ".ioctl_errno");
    if (f.ioctl_errno == 0) bad(where + ".ioctl_errno", "must not be 0");
    ++answers;
  }
  if (j.contains("host_status")) {
    f.host_status = get_u8(j["host_status"], where + ".host_status");
    ++answers;
  }
  if (j.contains("driver_status")) {
    f.driver_status = get_u8(j["driver_status"], where + ".driver_status");
    ++answers;
  }
  if (j.contains("status")) {
    f.status = get_u8(j["status"], where + ".status");
    ++answers;
  }
  if (j.contains("sense")) {
    const json& s = j["sense"];
    const std::string w = where + ".sense";
    check_keys(s, w, {"key", "asc", "ascq", "format", "raw"});
    // Set apart from the values, so that a sense answer whose key is 0 still differs from no sense
    // answer at all.
    f.has_sense = true;
    if (s.contains("key")) f.sense_key = get_u8(s["key"], w + ".key");
    if (s.contains("asc")) f.sense_asc.asc = get_u8(s["asc"], w + ".asc");
    if (s.contains("ascq")) f.sense_asc.ascq = get_u8(s["ascq"], w + ".ascq");
    if (s.contains("format")) f.sense_format = get_sense_fmt(s["format"], w + ".format");
    if (s.contains("raw")) {
      f.sense_raw = get_hex(s["raw"], w + ".raw");
      if (f.sense_raw->empty() || f.sense_raw->size() > 252) bad(w + ".raw", "1 to 252 bytes");
    }
    // asc, ascq or format alone don't make sense data: either the key is named or the raw bytes
    // are given.
    if (!s.contains("raw") && !s.contains("key")) bad(w, "needs \"key\" or \"raw\"");
    ++answers;
  }
  if (j.contains("unit_attention")) {
    f.unit_attention = get_sense_code(j["unit_attention"], where + ".unit_attention");
    ++answers;
  }
  if (j.contains("ata_error")) {
    f.ata_error = get_u8(j["ata_error"], where + ".ata_error");
    if (*f.ata_error == 0) bad(where + ".ata_error", "must not be 0");
    ++answers;
  }
  if (j.contains("ata_status")) {
    // Depends on ata_error having been read just above; the two blocks can't be swapped.
    if (!f.ata_error) bad(where + ".ata_status", "goes with \"ata_error\"");
    f.ata_status = get_u8(j["ata_status"], where + ".ata_status");
  }
  if (j.contains("delay_ms")) {
    f.delay_ms = get_u32(j["delay_ms"], where + ".delay_ms");
    if (f.delay_ms == 0) bad(where + ".delay_ms", "must not be 0");
  }
  if (j.contains("resid")) {
    f.resid = get_u32(j["resid"], where + ".resid");
    // Must stay after the last ++answers. A delay isn't an answer, so resid together with only
    // delay_ms is refused.
    if (answers == 0) bad(where + ".resid", "goes with an answer");
  }
  // False for a fault that only delays; such a fault is valid but carries no result of its own.
  f.answers = answers > 0;
  if (answers == 0 && f.delay_ms == 0)
    bad(where, "needs an answer (ioctl_errno, host_status, sense ..., or delay_ms)");
  // ioctl_errno has itself added 1, so a count above 1 means that another answer stands beside it.
  // A failed ioctl returns an errno and no completed command, so there is no status or sense to go
  // with it. delay_ms isn't counted and may be combined with it.
  if (f.ioctl_errno != 0 && answers > 1) bad(where, "ioctl_errno cannot be combined");
  return f;
}

// Collects what the ATA IDENTIFY DEVICE data of the drive should say, either as named values or as
// raw bytes at given offsets. Keys that are absent keep the defaults of identify_fixture.
identify_fixture parse_identify(const json& j, const std::string& where) {
  check_keys(j, where,
             {"model", "serial", "firmware", "word0", "trusted", "lba48", "download_microcode",
              "sectors48", "sectors28", "marker", "raw"});
  identify_fixture id;
  if (j.contains("model")) id.model = get_string(j["model"], where + ".model");
  if (j.contains("serial")) id.serial = get_string(j["serial"], where + ".serial");
  if (j.contains("firmware")) id.firmware = get_string(j["firmware"], where + ".firmware");
  // These are the widths of the IDENTIFY text fields: 40, 20 and 8 bytes. size() counts bytes, so
  // a character outside ASCII takes more than one.
  if (id.model.size() > 40) bad(where + ".model", "at most 40 characters");
  if (id.serial.size() > 20) bad(where + ".serial", "at most 20 characters");
  if (id.firmware.size() > 8) bad(where + ".firmware", "at most 8 characters");
  if (j.contains("word0")) id.word0 = get_u16(j["word0"], where + ".word0");
  if (j.contains("trusted")) id.trusted = get_bool(j["trusted"], where + ".trusted");
  if (j.contains("lba48")) id.lba48 = get_bool(j["lba48"], where + ".lba48");
  if (j.contains("download_microcode")) {
    id.download_microcode = get_bool(j["download_microcode"], where + ".download_microcode");
  }
  if (j.contains("sectors48"))
    id.sectors48 = get_number(j["sectors48"], where + ".sectors48", 0xFFFFFFFFFFFFull);
  if (j.contains("sectors28")) id.sectors28 = get_u32(j["sectors28"], where + ".sectors28");
  if (j.contains("marker")) {
    const json& m = j["marker"];
    // The marker has three forms: true takes the constant UCODEPUSH_VENDOR_MARKER, false leaves
    // the member as it was, and a number sets that byte. A 0 is refused, so that an unmarked drive
    // is written in one way only.
    if (m.is_boolean()) {
      if (m.get<bool>()) id.marker = UCODEPUSH_VENDOR_MARKER;
    } else {
      id.marker = get_u8(m, where + ".marker");
      if (*id.marker == 0) bad(where + ".marker", "use false for an unmarked drive");
    }
  }
  if (j.contains("raw")) {
    const json& r = j["raw"];
    if (!r.is_object()) bad(where + ".raw", "must be an object {offset: hex}");
    for (const auto& [k, v] : r.items()) {
      // JSON keys are strings, so the key is wrapped in a json value to go through the string
      // branch of get_number. Offsets may therefore be written as "510" or "0x1fe".
      const std::uint64_t off = get_number(json(k), where + ".raw key", 511);
      std::string w = where;
      w += ".raw.";
      w += k;
      bytes b = get_hex(v, w);
      // IDENTIFY data is 512 bytes long. At offset 510 two bytes just fit (510 + 2 = 512), and a
      // third is refused.
      if (off + b.size() > 512) bad(w, "runs past byte 511");
      // Two keys that spell the same offset, such as "16" and "0x10", share one slot, and the one
      // handled later replaces the other.
      id.raw[static_cast<std::size_t>(off)] = std::move(b);
    }
  }
  return id;
}

// Writes straight into the drive's record instead of returning one of its own, so a key that is
// absent leaves the value d already had.
void parse_sat(const json& j, const std::string& where, drive_fixture& d) {
  check_keys(j, where, {"pt16", "pt12", "style", "length_check", "ahci"});
  if (j.contains("ahci")) d.ahci = get_bool(j["ahci"], where + ".ahci");
  if (j.contains("pt16")) d.pt16 = get_bool(j["pt16"], where + ".pt16");
  if (j.contains("pt12")) d.pt12 = get_bool(j["pt12"], where + ".pt12");
  if (j.contains("style")) {
    const std::string s = get_string(j["style"], where + ".style");
    if (s == "libata-6.1") {
      d.style = sat_style::libata_61;
    } else if (s == "libata-new") {
      d.style = sat_style::libata_new;
    } else if (s == "libata-6.10") {
      d.style = sat_style::libata_610;
    } else if (s == "sat-descriptor") {
      d.style = sat_style::sat_descriptor;
    } else if (s == "sat-fixed") {
      d.style = sat_style::sat_fixed;
    } else {
      bad(where + ".style",
          "must be \"libata-6.1\", \"libata-new\", \"libata-6.10\", \"sat-descriptor\" or "
          "\"sat-fixed\"");
    }
  }
  if (j.contains("length_check")) {
    const std::string s = get_string(j["length_check"], where + ".length_check");
    if (s == "libata") {
      d.strict_length = false;
    } else if (s == "strict") {
      d.strict_length = true;
    } else {
      bad(where + ".length_check", "must be \"libata\" or \"strict\"");
    }
  }
}

std::vector<node_fixture> parse_nodes(const json& j, const std::string& where) {
  if (!j.is_array()) bad(where, "must be an array");
  std::vector<node_fixture> nodes;
  for (const auto& e : j) {
    // The index in error messages is the number of nodes stored so far. It stays right because
    // each round either pushes one node or throws.
    const std::string w = where + "[" + std::to_string(nodes.size()) + "]";
    check_keys(e, w, {"path", "class", "comment"});
    node_fixture n;
    if (!e.contains("path")) bad(w, "needs \"path\"");
    n.path = get_string(e["path"], w + ".path");
    if (n.path.empty()) bad(w + ".path", "must not be empty");
    if (!e.contains("class")) bad(w, "needs \"class\"");
    const std::string c = get_string(e["class"], w + ".class");
    if (c == "sg") {
      n.cls = node_class::sg;
    } else if (c == "sd") {
      n.cls = node_class::sd;
    } else if (c == "part") {
      n.cls = node_class::part;
    } else if (c == "sr") {
      n.cls = node_class::sr;
    } else if (c == "bsg") {
      n.cls = node_class::bsg;
    } else {
      bad(w + ".class", "must be \"sg\", \"sd\", \"part\", \"sr\" or \"bsg\"");
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Builds one drive from its JSON object. The record starts with the defaults of drive_fixture, and
// a key changes them only when it is present. Most keys are independent of each other, but kind
// has to be read before device_type, and the accept rule at the end needs both.
drive_fixture parse_drive(const json& j, const std::string& where) {
  check_keys(j, where,
             {"path",
              "nodes",
              "scsi_address",
              "kind",
              "sg_version",
              "open_errno",
              "version_errno",
              "max_transfer",
              "sense_format",
              "inquiry",
              "device_type",
              "serial",
              "serial_length",
              "vpd_pages",
              "unit_attentions",
              "scsi_debug_ua",
              "sat",
              "identify",
              "vendor_form",
              "long_revision",
              "suffix",
              "suffix_hex",
              "other_text",
              "abort_download",
              "activation",
              "block_count_check",
              "accept",
              "expected_size",
              "faults",
              "stale_reserve_buffer",
              "comment"});
  drive_fixture d;
  if (!j.contains("path")) bad(where, "needs \"path\"");
  d.path = get_string(j["path"], where + ".path");
  if (d.path.empty()) bad(where + ".path", "must not be empty");
  if (j.contains("nodes")) d.nodes = parse_nodes(j["nodes"], where + ".nodes");
  if (j.contains("scsi_address")) {
    const json& a = j["scsi_address"];
    // null skips the assignment, so the drive gets neither an address from the fixture nor the
    // marker set below that asks for a default one.
    if (!a.is_null()) {
      d.scsi_address = get_string(a, where + ".scsi_address");
      // An empty name is refused because parse_fixture takes an empty address to mean that none
      // was given, and would replace it.
      if (d.scsi_address->empty() || d.scsi_address->find('/') != std::string::npos)
        bad(where + ".scsi_address", "must be a device name (H:C:T:L) or null");
    }
  } else {
    d.scsi_address = "";  // the fixture gives it its default
  }
  if (j.contains("kind")) {
    const std::string k = get_string(j["kind"], where + ".kind");
    if (k == "scsi") {
      d.kind = drive_kind::scsi;
    } else if (k == "ata") {
      d.kind = drive_kind::ata;
    } else if (k == "atapi") {
      d.kind = drive_kind::atapi;
      d.device_type = 0x05;  // a CD/DVD drive unless the fixture says otherwise
    } else {
      bad(where + ".kind", "must be \"scsi\", \"ata\" or \"atapi\"");
    }
  }
  if (j.contains("sg_version")) {
    const json& v = j["sg_version"];
    // Read directly and not through get_number, so 0 and negative versions can be given as well; a
    // number in a string can't.
    if (!v.is_number_integer()) bad(where + ".sg_version", "must be an integer");
    d.sg_version = v.get<int>();
  }
  if (j.contains("open_errno")) d.open_errno = get_errno(j["open_errno"], where + ".open_errno");
  if (j.contains("version_errno"))
    d.version_errno = get_errno(j["version_errno"], where + ".version_errno");
  if (j.contains("max_transfer")) d.max_transfer = get_u32(j["max_transfer"], where);
  if (j.contains("sense_format"))
    d.sense_format = get_sense_fmt(j["sense_format"], where + ".sense_format");
  if (j.contains("inquiry")) {
    const json& q = j["inquiry"];
    const std::string w = where + ".inquiry";
    check_keys(q, w, {"vendor", "product", "revision"});
    if (q.contains("vendor")) d.inquiry.vendor = get_string(q["vendor"], w + ".vendor");
    if (q.contains("product")) d.inquiry.product = get_string(q["product"], w + ".product");
    if (q.contains("revision")) d.inquiry.revision = get_string(q["revision"], w + ".revision");
    // The INQUIRY data has fixed fields of 8, 16 and 4 bytes for these texts; a longer one would
    // not fit.
    if (d.inquiry.vendor && d.inquiry.vendor->size() > 8) bad(w + ".vendor", "at most 8");
    if (d.inquiry.product && d.inquiry.product->size() > 16) bad(w + ".product", "at most 16");
    if (d.inquiry.revision && d.inquiry.revision->size() > 4) bad(w + ".revision", "at most 4");
  }
  if (j.contains("device_type")) {
    // Comes after kind, so that an explicit type replaces the 0x05 which "atapi" has set.
    d.device_type = get_u8(j["device_type"], where + ".device_type");
    if (d.device_type > 0x1F) bad(where + ".device_type", "is 5 bits (0 to 31)");
  }
  if (j.contains("stale_reserve_buffer"))
    d.stale_reserve_buffer = get_bool(j["stale_reserve_buffer"], where + ".stale_reserve_buffer");
  if (j.contains("serial")) d.serial = get_string(j["serial"], where + ".serial");
  if (j.contains("serial_length"))
    d.serial_length = get_u16(j["serial_length"], where + ".serial_length");
  if (j.contains("vpd_pages")) {
    const json& p = j["vpd_pages"];
    if (!p.is_array()) bad(where + ".vpd_pages", "must be an array");
    std::vector<std::uint8_t> pages;
    for (const auto& e : p) pages.push_back(get_u8(e, where + ".vpd_pages"));
    // Assigned even when the array is empty, so [] states a drive with no listed pages, which is
    // different from leaving the key out.
    d.vpd_pages = pages;
  }
  if (j.contains("unit_attentions")) {
    const json& u = j["unit_attentions"];
    if (!u.is_array()) bad(where + ".unit_attentions", "must be an array");
    for (const auto& e : u)
      d.unit_attentions.push_back(get_sense_code(e, where + ".unit_attentions"));
  }
  if (j.contains("scsi_debug_ua")) d.scsi_debug_ua = get_bool(j["scsi_debug_ua"], where);
  if (j.contains("sat")) parse_sat(j["sat"], where + ".sat", d);
  if (j.contains("identify")) d.identify = parse_identify(j["identify"], where + ".identify");
  if (j.contains("vendor_form")) {
    const std::string v = get_string(j["vendor_form"], where + ".vendor_form");
    if (v == "long") {
      d.vform = vendor_form::long_form;
    } else if (v == "ignore") {
      d.vform = vendor_form::ignore;
    } else if (v == "other") {
      d.vform = vendor_form::other;
    } else if (v == "reject") {
      d.vform = vendor_form::reject;
    } else {
      bad(where + ".vendor_form", "must be \"long\", \"ignore\", \"other\" or \"reject\"");
    }
  }
  if (j.contains("long_revision")) {
    d.long_revision = get_string(j["long_revision"], where + ".long_revision");
    if (d.long_revision.size() > 40) bad(where + ".long_revision", "at most 40 characters");
  }
  // Both keys fill the same member, and the second would silently overwrite the first. The hex
  // form allows bytes that can't be written as text.
  if (j.contains("suffix") && j.contains("suffix_hex"))
    bad(where, "give \"suffix\" or \"suffix_hex\", not both");
  if (j.contains("suffix")) {
    const std::string s = get_string(j["suffix"], where + ".suffix");
    if (s.size() != 4) bad(where + ".suffix", "must be 4 characters");
    d.suffix.assign(s.begin(), s.end());
  }
  if (j.contains("suffix_hex")) {
    d.suffix = get_hex(j["suffix_hex"], where + ".suffix_hex");
    if (d.suffix.size() != 4) bad(where + ".suffix_hex", "must be 4 bytes");
  }
  if (j.contains("other_text")) {
    d.other_text = get_string(j["other_text"], where + ".other_text");
    if (d.other_text.size() > 40) bad(where + ".other_text", "at most 40 characters");
  }
  if (j.contains("abort_download")) d.abort_download = get_bool(j["abort_download"], where);
  if (j.contains("activation")) {
    const std::string s = get_string(j["activation"], where + ".activation");
    if (s == "as-asked") {
      d.activation = ata_activation::as_asked;
    } else if (s == "immediate") {
      d.activation = ata_activation::immediate;
    } else if (s == "deferred") {
      d.activation = ata_activation::deferred;
    } else {
      bad(where + ".activation", "must be \"as-asked\", \"immediate\" or \"deferred\"");
    }
  }
  if (j.contains("block_count_check")) {
    const std::string s = get_string(j["block_count_check"], where + ".block_count_check");
    if (s == "strict") {
      d.check_block_count = true;
    } else if (s == "ignore") {
      d.check_block_count = false;
    } else {
      bad(where + ".block_count_check", "must be \"strict\" or \"ignore\"");
    }
  }
  if (j.contains("accept")) {
    const json& a = j["accept"];
    if (!a.is_array()) bad(where + ".accept", "must be an array");
    // Only numbers the entries for error messages. The position in the array also matters later:
    // find_image returns it, and activation uses it to find the new revisions.
    std::size_t i = 0;
    for (const auto& e : a)
      d.accept.push_back(parse_accept(e, where + ".accept[" + std::to_string(i++) + "]"));
  }
  if (j.contains("expected_size")) {
    // largest_image prefers this value to the sizes in the accept list. Given with an empty list,
    // it moves the refusal from the first transfer to the last: with 8192 and segments of 4096,
    // the first gets dl_result::more and the second reaches 8192 and gets bad_image.
    d.expected_size = get_u32(j["expected_size"], where + ".expected_size");
    // A limit of 0 would make download_segment refuse every transfer that carries data.
    if (*d.expected_size == 0) bad(where + ".expected_size", "must not be 0");
  }
  if (j.contains("faults")) {
    const json& f = j["faults"];
    if (!f.is_array()) bad(where + ".faults", "must be an array");
    std::size_t i = 0;
    for (const auto& e : f)
      d.faults.push_back(parse_fault(e, where + ".faults[" + std::to_string(i++) + "]"));
  }
  // A SCSI disk checks the microcode it receives against what it can run,
  // as SPC has a device server do before it takes a WRITE BUFFER download:
  // the fixture says which images those are. Without the list the drive
  // would take any bytes (another model's image too) and report success.
  if (d.kind == drive_kind::scsi && d.device_type == 0 && !j.contains("accept")) {
    bad(where + ".accept",
        "is required for a SCSI disk: the images it takes ([] for none), as a drive refuses "
        "microcode that is not its own");
  }
  return d;
}

}  // namespace

// Turns the whole fixture text into records, or throws at the first mistake; no partly filled
// fixture is returned. Rules that span several drives, the default addresses and the unique paths,
// are applied here because parse_drive sees only one drive.
fixture parse_fixture(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Rethrown as the type that bad() uses, so that a syntax error and a wrong value reach the
    // caller in the same way.
    throw std::runtime_error(std::string("fixture is not JSON: ") + e.what());
  }
  check_keys(j, "fixture", {"dev_entries", "scandir_errno", "drives", "comment"});
  fixture fx;
  if (j.contains("dev_entries")) {
    const json& e = j["dev_entries"];
    if (!e.is_array()) bad("fixture.dev_entries", "must be an array of names");
    std::vector<std::string> names;
    for (const auto& n : e) {
      std::string s = get_string(n, "fixture.dev_entries");
      // These stand for directory entries, so a path is refused, as is a name over 255 bytes, the
      // limit for a file name on Linux.
      if (s.empty() || s.size() > 255 || s.find('/') != std::string::npos)
        bad("fixture.dev_entries", "\"" + s + "\" is not a file name");
      names.push_back(std::move(s));
    }
    // Set only when the key is present, even for an empty array, which keeps an empty directory
    // apart from one that the fixture doesn't describe.
    fx.dev_entries = std::move(names);
  }
  if (j.contains("scandir_errno"))
    fx.scandir_errno = get_errno(j["scandir_errno"], "fixture.scandir_errno");
  if (j.contains("drives")) {
    const json& d = j["drives"];
    if (!d.is_array()) bad("fixture.drives", "must be an array");
    // One set for the paths of all drives and all their nodes, so a node can't reuse the path of
    // its own drive, of another drive or of another node.
    std::set<std::string> paths;
    std::size_t i = 0;
    for (const auto& e : d) {
      drive_fixture df = parse_drive(e, "fixture.drives[" + std::to_string(i) + "]");
      // By default each drive is a target of its own on host 0, as the
      // kernel's scsi_debug numbers them.
      if (df.scsi_address && df.scsi_address->empty())
        df.scsi_address = "0:0:" + std::to_string(i) + ":0";
      // Counts every drive, including those with an address of their own. The third drive gets
      // 0:0:2:0 by default even if the first two name theirs, so moving a drive in the list
      // changes its default address.
      ++i;
      if (!paths.insert(df.path).second) bad("fixture.drives", "path " + df.path + " twice");
      for (const node_fixture& n : df.nodes) {
        if (!paths.insert(n.path).second) bad("fixture.drives", "path " + n.path + " twice");
      }
      // The move comes last, because the checks above still read the path and the nodes of df.
      fx.drives.push_back(std::move(df));
    }
  }
  return fx;
}

}  // namespace ucsim
