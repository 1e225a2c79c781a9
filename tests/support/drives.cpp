// The shared simulated drives.
#include "support/drives.h"

#include <utility>

#include "support/harness.h"
#include "support/image.h"

using nlohmann::json;

namespace {

// The "accept" list of a drive that takes `image`; `revision_key` names the
// revision it then reports.
json accept_list(const drive_image& image, const char* revision_key) {
  json entry = {{"size", image.size}};
  if (!image.crc32.empty()) entry["crc32"] = image.crc32;
  if (!image.new_revision.empty()) entry[revision_key] = image.new_revision;
  return json::array({entry});
}

}  // namespace

drive_image image_of(const std::vector<std::uint8_t>& image, const std::string& new_revision) {
  return {image.size(), crc32_hex(image), new_revision};
}

drive_image any_image(std::size_t size, const std::string& new_revision) {
  return {size, "", new_revision};
}

json sas_drive(const std::string& path, const scsi_model& m) {
  json d = sim_scsi_drive(path);
  d["inquiry"] = {{"vendor", m.vendor}, {"product", m.product}, {"revision", m.revision}};
  if (!m.serial.empty()) d["serial"] = m.serial;
  if (m.image) d["accept"] = accept_list(*m.image, "new_inquiry_revision");
  return d;
}

json sata_drive(const std::string& path, const sata_model& m) {
  json d = sim_ata_drive(path);
  d["identify"] = {{"model", m.model}, {"serial", m.serial}, {"firmware", m.firmware}};
  if (m.trusted) d["identify"]["trusted"] = *m.trusted;
  if (m.image) d["accept"] = accept_list(*m.image, "new_firmware");
  return d;
}

json bridged_drive(const std::string& path, const std::string& bridge_serial, const sata_model& m) {
  json d = sata_drive(path, m);
  d["inquiry"] = {{"vendor", "CORVANE"}, {"product", "SATBRIDGE-X"}, {"revision", "B001"}};
  d["serial"] = bridge_serial;
  return d;
}

json marked_drive(const std::string& path) {
  json d = sata_drive(
      path, {.model = "KV12-MARKED", .serial = "MK0001", .firmware = "KM01", .trusted = true});
  d["identify"]["marker"] = true;
  d["vendor_form"] = "long";
  d["long_revision"] = "1.2.3.4.5";
  d["suffix"] = "ABCD";
  return d;
}

json atapi_dvd(const std::string& path, const std::string& style) {
  return {{"path", path},
          {"kind", "atapi"},
          {"inquiry", {{"vendor", "QEMU"}, {"product", "QEMU DVD-ROM"}, {"revision", "CD01"}}},
          {"vpd_pages", {0}},
          {"stale_reserve_buffer", true},
          {"sat", {{"style", style}}}};
}

json scsi_device(const std::string& path, int type) {
  return with(sim_scsi_drive(path), "device_type", type);
}

json scsi_device(const std::string& path, int type, const scsi_model& m) {
  return with(sas_drive(path, m), "device_type", type);
}

json with(json drive, const std::string& key, json value) {
  drive[key] = std::move(value);
  return drive;
}

json with(json drive, const json& patch) {
  drive.merge_patch(patch);
  return drive;
}

json with_faults(json drive, const std::vector<json>& faults) {
  // A list, however many faults: json's own braces make one object a copy.
  return with(std::move(drive), "faults", json(faults));
}

json unit_attention(json match) {
  match["unit_attention"] = {{"asc", "0x29"}, {"ascq", 0}};
  return match;
}

json slow(json drive, json match, int ms) {
  match["count"] = 0;
  match["delay_ms"] = ms;
  return with_faults(std::move(drive), json::array({match}));
}
