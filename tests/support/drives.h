// The simulated drives the tests share, as fixture JSON (sim/FIXTURE.md):
// one builder per kind of drive, with what tests differ in (path, identity,
// revisions, the image the drive takes) as parameters, and the adjustments
// tests make to them.
//
//   const scsi_model kSas = {.image = image_of(kScsiImage, "N005")};
//   json fx = sim_fixture({sas_drive("/dev/sg0", kSas),
//                          with(sata_drive("/dev/sg1"), "open_errno", "EACCES")});
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The firmware a drive takes (its "accept" entry): an image of `size` bytes,
// of exactly that content when `crc32` is set, after which the drive reports
// `new_revision` (unchanged when empty).
struct drive_image {
  std::size_t size = 0;
  std::string crc32{};
  std::string new_revision{};
};

// Takes these bytes and no others.
drive_image image_of(const std::vector<std::uint8_t>& image, const std::string& new_revision);
// Takes any content of `size` bytes.
drive_image any_image(std::size_t size, const std::string& new_revision);

// A SCSI drive's identity: the standard INQUIRY data and the serial page.
struct scsi_model {
  std::string vendor = "SEAGATE";
  std::string product = "ST4000NM0025";
  std::string revision = "N004";
  std::string serial{};  // empty: the simulator's default
  std::optional<drive_image> image{};
};

// A SATA drive's identity, the IDENTIFY data libata reports from.
struct sata_model {
  std::string model = "KV-ST2000DM001";
  std::string serial = "W1E2ABCD";
  std::string firmware = "CC43";
  std::optional<bool> trusted{};  // Trusted Computing; none: the simulator's default
  std::optional<drive_image> image{};
};

// A SAS drive; with an image it takes that image and then reports the new
// INQUIRY revision.
nlohmann::json sas_drive(const std::string& path, const scsi_model& m = {});

// A SATA drive behind libata (vendor "ATA"); with an image it takes that
// image and then reports the new IDENTIFY firmware revision.
nlohmann::json sata_drive(const std::string& path, const sata_model& m = {});

// A SATA drive behind a translation layer that reports its own vendor and
// serial (CORVANE SATBRIDGE-X B001).
nlohmann::json bridged_drive(
    const std::string& path, const std::string& bridge_serial = "BRIDGESN01",
    const sata_model& m = {
        .model = "KV4000-LT", .serial = "S3XYZ", .firmware = "KF02", .trusted = false});

// A marked SATA drive (KV12-MARKED): the vendor marker in its IDENTIFY data,
// and the long firmware revision 1.2.3.4.5 with suffix ABCD in the vendor
// form.
nlohmann::json marked_drive(const std::string& path);

// An ATAPI DVD drive behind libata (QEMU's ide-cd) whose SAT layer answers
// in `style`: no serial-number page, and the sg driver's reserve buffer hands
// the INQUIRY's bytes back.
nlohmann::json atapi_dvd(const std::string& path, const std::string& style);

// A SCSI device of PERIPHERAL DEVICE TYPE `type`: with the simulator's
// identity, or with the given one.
nlohmann::json scsi_device(const std::string& path, int type);
nlohmann::json scsi_device(const std::string& path, int type, const scsi_model& m);

// The drive with `key` set to `value` (replacing what was there).
nlohmann::json with(nlohmann::json drive, const std::string& key, nlohmann::json value);
// The drive with `patch` merged in (RFC 7396: objects merge, null removes).
nlohmann::json with(nlohmann::json drive, const nlohmann::json& patch);
// The drive with these faults and no others (always a list, whatever
// brace form the caller writes).
nlohmann::json with_faults(nlohmann::json drive, const std::vector<nlohmann::json>& faults);

// A fault: the commands `match` selects are answered with a UNIT ATTENTION,
// POWER ON OR RESET OCCURRED (29h/00h), and not carried out.
nlohmann::json unit_attention(nlohmann::json match);

// The drive with one fault: every command `match` selects takes `ms`
// milliseconds (a slow drive).
nlohmann::json slow(nlohmann::json drive, nlohmann::json match, int ms);
