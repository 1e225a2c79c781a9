// The fault sweep: every failure the program handles, from opening a drive
// to verifying its new firmware, in one table. Each row either runs the
// program under the drive simulator with that one failure injected and
// checks its messages, the stream each goes to and the exit code; or names
// the test that already shows the row, which is checked to exist.
//
// On every run row the sweep also checks what must hold whatever failed:
// every drive handle opened was closed, drives after a run-ending failure
// were never opened, and standard output ends with the final newline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cfs/cfs_write.h"
#include "harness.h"

namespace {

using nlohmann::json;

// Sizes of the firmware images: three full 32768-byte transfers and a
// partial one. The ATA image is a whole number of 512-byte blocks, as a
// drive takes only whole blocks.
constexpr std::size_t SCSI_IMAGE = 100000;
constexpr std::size_t ATA_IMAGE = 3 * 32768 + 1024;

// A SAS drive that takes SCSI_IMAGE and then reports a new revision.
json sas(const std::string& path = "/dev/sg0") {
  json d = sim_scsi_drive(path);
  d["inquiry"] = {{"vendor", "ACME"}, {"product", "KV4000-SAS"}, {"revision", "A001"}};
  d["serial"] = "ZA1B2C3D4E5F";
  d["accept"] = json::array({{{"size", SCSI_IMAGE}, {"new_inquiry_revision", "A002"}}});
  return d;
}

// A SATA drive (libata-like SAT layer) that takes ATA_IMAGE and then reports
// revision KV010204.
json sata(const std::string& path = "/dev/sg1") {
  json d = sim_ata_drive(path);
  d["identify"] = {{"model", "KV2000 SIMULATED"}, {"serial", "S1234567"}, {"firmware", "KV010203"}};
  d["accept"] = json::array({{{"size", ATA_IMAGE}, {"new_firmware", "KV010204"}}});
  return d;
}

json with_faults(json d, json faults) {
  d["faults"] = std::move(faults);
  return d;
}

json with(json d, const char* key, json value) {
  d[key] = std::move(value);
  return d;
}

// The rule that sends the SATA drive's image and expects KV010204 after it.
const char* const RULE_FOR_SATA = "KV2000*;KV0102*;@fw;KV010204\n";

struct sweep_row {
  std::string name;
  // Set: the test that already shows this row, "file: Suite.Test" (a
  // parameterised row as "Suite.Test/row"). Nothing is run here.
  std::string covered_by;
  std::string fixture;            // the simulator fixture, as JSON text
  std::vector<std::string> args;  // "@fw": the firmware image; "@cfs": the rules file
  std::size_t image = 0;          // size of the image written for "@fw"
  std::string rules;              // rule text packed into "@cfs" ("@fw" replaced)
  int code = 0;
  std::vector<std::string> out;        // on standard output, in this order, not on standard error
  std::vector<std::string> err;        // on standard error, in this order, not on standard output
  std::vector<std::string> untouched;  // devices that must never be opened
  std::string run_input;               // standard input of the program
  std::vector<std::string> never;      // texts on neither stream
};

// Test names already say which row ran; print only that on a failure.
void PrintTo(const sweep_row& c, std::ostream* os) {
  *os << c.name;
}

sweep_row run(std::string name, const json& fixture, std::vector<std::string> args,
              std::size_t image, std::string rules, int code, std::vector<std::string> out,
              std::vector<std::string> err, std::vector<std::string> untouched = {},
              std::string input = "", std::vector<std::string> never = {}) {
  sweep_row r;
  r.name = std::move(name);
  r.fixture = fixture.dump();
  r.args = std::move(args);
  r.image = image;
  r.rules = std::move(rules);
  r.code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  r.untouched = std::move(untouched);
  r.run_input = std::move(input);
  r.never = std::move(never);
  return r;
}

sweep_row covered(const std::string& name, const std::string& by) {
  sweep_row r;
  r.name = name;
  r.covered_by = by;
  return r;
}

std::vector<sweep_row> sweep_rows() {
  std::vector<sweep_row> rows;
  const auto add = [&rows](sweep_row r) { rows.push_back(std::move(r)); };

  // ---- device list ------------------------------------------------------
  add(run("scan_of_dev_fails", json{{"scandir_errno", "EACCES"}, {"drives", json::array()}}, {"-i"},
          0, "", 1, {}, {"scandir: Permission denied\n"}));

  // ---- open and driver version -------------------------------------------
  add(run("open_fails_outside_an_iterating_run",
          sim_fixture({with(sas(), "open_errno", "EACCES"), sas("/dev/sg2")}),
          {"-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"}, SCSI_IMAGE, "", 3,
          {"Error: Could not open handle to /dev/sg0\n"}, {"get_sg_fd: Permission denied\n"},
          {"/dev/sg2"}));
  add(covered("open_fails_in_an_iterating_run",
              "tests/driver/listing_test.cpp: Listing.FailedDriveIsSkippedAndRunGoesOn"));
  add(run("version_query_fails", sim_fixture({with(sas(), "version_errno", "EINVAL")}),
          {"-f", "@fw", "-d", "/dev/sg0"}, SCSI_IMAGE, "", 3,
          {"get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
           "Error: Could not open handle to /dev/sg0\n"},
          {"SG_GET_VERSION_NUM: Invalid argument\n"}));
  add(run("version_below_30000", sim_fixture({with(sas(), "sg_version", 29999)}),
          {"-f", "@fw", "-d", "/dev/sg0"}, SCSI_IMAGE, "", 3,
          {"get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
           "Error: Could not open handle to /dev/sg0\n"},
          {"SG_GET_VERSION_NUM: "}));
  add(run("version_30000_is_enough", sim_fixture({with(sas(), "sg_version", 30000)}),
          {"-f", "@fw", "-d", "/dev/sg0"}, SCSI_IMAGE, "", 0,
          {"Microcode Download to /dev/sg0 SUCCESSFUL\n"}, {}));

  // ---- INQUIRY and the serial-number page --------------------------------
  add(run("inquiry_fails_outside_an_iterating_run",
          sim_fixture({with_faults(sas(), {{{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}}),
                       sas("/dev/sg2")}),
          {"-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"}, SCSI_IMAGE, "", 3,
          {"Sending INQUIRY command to /dev/sg0 Failed\n"}, {"send_io: Input/output error\n"},
          {"/dev/sg2"}));
  add(run("inquiry_times_out_in_model_mode",
          sim_fixture({with_faults(sas(), {{{"opcode", "0x12"}, {"host_status", "0x03"}}}),
                       sas("/dev/sg2")}),
          {"-m", "KV4000-SAS", "-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"}, SCSI_IMAGE, "", 0,
          {"Sending INQUIRY command to /dev/sg0 Failed\n",
           "Microcode Download to /dev/sg2 SUCCESSFUL\n"},
          {"send_io: Connection timed out\n"}));
  add(run("inquiry_check_condition_is_an_answer",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x12"}, {"sense", {{"key", 5}, {"asc", "0x24"}}}}})}),
          {"-i"}, 0, "", 64, {"          /dev/sg0 MN: "}, {}));
  add(run("serial_page_fails_outside_an_iterating_run",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x12"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
          {"-f", "@fw", "-d", "/dev/sg0"}, SCSI_IMAGE, "", 3,
          {"Sending INQUIRY VPD 0x80 command to /dev/sg0 Failed\n"},
          {"send_io: Input/output error\n"}));
  add(run(
      "serial_page_fails_in_rules_file_mode",
      sim_fixture({with_faults(sata("/dev/sg0"),
                               {{{"opcode", "0x12"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}}),
                   sata()}),
      {"-c", "@cfs"}, ATA_IMAGE, RULE_FOR_SATA, 0,
      {"Sending INQUIRY VPD 0x80 command to /dev/sg0 Failed\n", "Scanning @cfs\n",
       "Microcode Download to /dev/sg1 SUCCESSFUL & verified\n"},
      {"send_io: Input/output error\n"}));
  add(covered(
      "inquiry_and_serial_page_cdbs_and_short_buffer",
      "tests/sg/transport_sim_test.cpp: SgSim.InquiryRefusesShortBufferAndIgnoresTheDrivesAnswer"));

  // ---- IDENTIFY ---------------------------------------------------------
  add(covered("identify_16_refused_12_used",
              "tests/driver/listing_test.cpp: Identification.FallsBackToTwelveByteForm"));
  add(run(
      "identify_transport_fails_then_12_byte_form",
      sim_fixture({with_faults(sata(), {{{"ata_command", "0xec"}, {"ioctl_errno", "EIO"}}})}),
      {"-i"}, 0, "", 65,
      {"ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: KV010203\n"},
      {"send_io: Input/output error\n"}));
  add(run("no_identify_form_answers_drive_is_scsi",
          sim_fixture({with(sata(), "sat", {{"pt16", false}, {"pt12", false}})}), {"-i"}, 0, "", 65,
          {"ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: 0203\n"},
          {}));
  add(run("model_read_fails_product_shown",
          sim_fixture({with_faults(
              with(sata(), "identify",
                   {{"model", "KV2000 SIMULATED DISK"},
                    {"serial", "S1234567"},
                    {"firmware", "KV010203"}}),
              {{{"ata_command", "0xec"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
          {"-i"}, 0, "", 65, {"MN: KV2000 SIMULATED        SN: S1234567"},
          {"send_io: Input/output error\n"}));
  add(run("revision_read_fails_drive_passed_over_in_rules_file_mode",
          sim_fixture({with_faults(
              sata(), {{{"ata_command", "0xec"}, {"occurrence", 3}, {"ioctl_errno", "EIO"}}})}),
          {"-c", "@cfs"}, ATA_IMAGE, RULE_FOR_SATA, 0, {}, {"send_io: Input/output error\n"}, {},
          "", {"Scanning", "Flashing"}));
  add(covered(
      "identity_buffers_too_short",
      "tests/ata/strings_test.cpp: IdentityBuffers.ShortOrNullBuffersAreRefusedBeforeAnyCommand"));

  // ---- firmware file ----------------------------------------------------
  add(covered("firmware_file_missing",
              "tests/driver/download_test.cpp: Download.FileThatDoesNotOpen"));
  add(covered("firmware_file_is_a_directory",
              "tests/driver/download_test.cpp: RefusedFiles.NothingSent/Directory"));

  // ---- WRITE BUFFER, each transfer ---------------------------------------
  const std::vector<std::string> direct = {"-f", "@fw", "-d", "/dev/sg0"};
  add(run("write_buffer_succeeds_and_drive_reports_new_microcode", sim_fixture({sas()}), direct,
          SCSI_IMAGE, "", 0, {" .  .  .  :  !\n", "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
          {}));
  add(run("write_buffer_first_transfer_refused",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x3b"}, {"sense", {{"key", 5}, {"asc", "0x24"}}}}})}),
          direct, SCSI_IMAGE, "", 2, {"sense_key=0x05\n", " !\n", "FW Download FAILED\n"}, {}));
  add(run("write_buffer_second_transfer_ioctl_fails",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x3b"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
          direct, SCSI_IMAGE, "", 2, {" . ", " !\n", "FW Download FAILED\n"},
          {"send_io: Input/output error\nsend_io: Input/output error\n"}));
  add(run("write_buffer_third_transfer_times_out",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x3b"}, {"occurrence", 3}, {"host_status", "0x03"}}})}),
          direct, SCSI_IMAGE, "", 2, {" .  . ", " !\n", "FW Download FAILED\n"},
          {"send_io: Connection timed out\n"}));
  add(covered("write_buffer_unit_attention_on_a_transfer",
              "tests/driver/download_test.cpp: Download.UnitAttentionTransferIsSentAgain"));
  add(run("write_buffer_last_partial_transfer_ioctl_fails",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x3b"}, {"occurrence", 4}, {"ioctl_errno", "EIO"}}})}),
          direct, SCSI_IMAGE, "", 2, {" .  .  . ", " !\n", "FW Download FAILED\n"},
          {"send_io: Input/output error\nsend_io: Input/output error\n"}));
  add(run("write_buffer_last_partial_transfer_refused",
          sim_fixture({with_faults(sas(), {{{"opcode", "0x3b"},
                                            {"occurrence", 4},
                                            {"sense", {{"key", 3}, {"asc", "0x0c"}}}}})}),
          direct, SCSI_IMAGE, "", 2, {"sense_key=0x03\n", " !\n", "FW Download FAILED\n"}, {}));
  add(run("write_buffer_whole_image_refused",
          sim_fixture({with_faults(
              sas(), {{{"opcode", "0x3b"}, {"sense", {{"key", 5}, {"asc", "0x26"}}}}})}),
          {"-u", "-f", "@fw", "-d", "/dev/sg0"}, SCSI_IMAGE, "", 2,
          {"sense_key=0x05\n", " !\n", "FW Download FAILED\n"}, {}));
  add(covered("write_buffer_empty_image",
              "tests/driver/download_test.cpp: RefusedFiles.NothingSent/Empty"));
  add(covered("write_buffer_transfer_plans_and_refusals",
              "tests/sg/write_buffer_sim_test.cpp: WriteBufferRefusals.NothingSentNoProgressLine"));

  // ---- TEST UNIT READY after a SCSI download -----------------------------
  add(run("test_unit_ready_answers_good", sim_fixture({with(sas(), "accept", json::array())}),
          direct, SCSI_IMAGE, "", 0,
          {"SENSE=0x00, ACQ=0x00 ASCQ=0x00\n",
           "WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n",
           "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
          {}));
  add(run("test_unit_ready_ioctl_fails",
          sim_fixture({with_faults(sas(), {{{"opcode", 0}, {"ioctl_errno", "EIO"}}})}), direct,
          SCSI_IMAGE, "", 0,
          {"WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n",
           "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
          {"send_io: Input/output error\nsend_io: Input/output error\n"}));
  add(covered("test_unit_ready_other_unit_attention",
              "tests/driver/download_test.cpp: Download.ReadinessCheckFailureIsOnlyAWarning"));

  // ---- DOWNLOAD MICROCODE, each transfer ---------------------------------
  const std::vector<std::string> ata_direct = {"-f", "@fw", "-d", "/dev/sg1"};
  add(run("ata_download_succeeds", sim_fixture({sata()}), ata_direct, ATA_IMAGE, "", 0,
          {" .  .  .  :  !\n", "Microcode Download to /dev/sg1 SUCCESSFUL\n"}, {}));
  add(run("ata_first_transfer_aborted_descriptor_sense",
          sim_fixture({with(
              with_faults(sata(),
                          {{{"ata_command", "0x92"}, {"ata_error", 4}, {"ata_status", "0x51"}}}),
              "sat", {{"style", "sat-descriptor"}})}),
          ata_direct, ATA_IMAGE, "", 2,
          {"\nATA Ret: Err 0x4, Dev 0x", ", Status 0x51\n", " !\n", "FW Download FAILED\n"},
          {"send_io: "}));
  add(run("ata_first_transfer_aborted_libata_fixed_sense",
          sim_fixture({with_faults(
              sata(), {{{"ata_command", "0x92"}, {"ata_error", 4}, {"ata_status", "0x51"}}})}),
          ata_direct, ATA_IMAGE, "", 2, {"\nATA Ret: Err 0x", " !\n", "FW Download FAILED\n"},
          {"send_io: "}));
  add(run("ata_second_transfer_ioctl_fails",
          sim_fixture({with_faults(
              sata(), {{{"ata_command", "0x92"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
          ata_direct, ATA_IMAGE, "", 2,
          {" . ", "\nATA Ret: Err 0x0, ", " !\n", "FW Download FAILED\n"},
          {"send_io: Input/output error\n"}));
  add(run("ata_third_transfer_times_out",
          sim_fixture({with_faults(
              sata(), {{{"ata_command", "0x92"}, {"occurrence", 3}, {"host_status", "0x03"}}})}),
          ata_direct, ATA_IMAGE, "", 2, {" .  . ", "\nATA Ret: ", " !\n", "FW Download FAILED\n"},
          {"send_io: Connection timed out\n"}));
  add(run("ata_remainder_transfer_aborted",
          sim_fixture({with_faults(sata(), {{{"ata_command", "0x92"},
                                             {"occurrence", 4},
                                             {"ata_error", 4},
                                             {"ata_status", "0x51"}}})}),
          ata_direct, ATA_IMAGE, "", 2,
          {" .  .  . ", "\nATA Ret: ", " !\n", "FW Download FAILED\n"}, {"send_io: "}));
  add(run("ata_whole_image_aborted", sim_fixture({with(sata(), "abort_download", true)}),
          {"-u", "-f", "@fw", "-d", "/dev/sg1"}, ATA_IMAGE, "", 2,
          {"\nATA Ret: ", " !\n", "FW Download FAILED\n"}, {"send_io: "}));
  add(run("ata_empty_image", sim_fixture({sata()}), ata_direct, 0, "", 2,
          {"ERROR: Data Length to ATA PASSTHROUGH function cannot be 0\n", "FW Download FAILED\n"},
          {}));
  // A partial block cannot be carried: its bytes would be lost.
  add(run("ata_image_not_whole_blocks", sim_fixture({sata()}), ata_direct, SCSI_IMAGE, "", 2,
          {"send_ata_download: image of 100000 bytes is not a whole number of 512-byte blocks",
           "FW Download FAILED\n"},
          {}));
  add(run("ata_deferred_download_first_transfer_aborted",
          sim_fixture({with_faults(sata(), {{{"ata_command", "0x92"},
                                             {"ata_features", 14},
                                             {"ata_error", 4},
                                             {"ata_status", "0x51"}}})}),
          {"-e", "64", "-f", "@fw", "-d", "/dev/sg1"}, ATA_IMAGE, "", 2,
          {"\nATA Ret: ", " !\n", "FW Download FAILED\n"}, {"send_io: "}));

  // ---- a forced method the drive does not take ---------------------------
  // The SAT layer is missing: ILLEGAL REQUEST with no ATA registers. The
  // ERROR register alone would call that a success.
  add(covered("forced_ata_pass_through_on_a_scsi_drive",
              "tests/driver/download_test.cpp: Download.RefusedAtaTransferReportsAndFails"));
  add(run("forced_write_buffer_on_an_ata_drive", sim_fixture({sata()}),
          {"-w", "-f", "@fw", "-d", "/dev/sg1"}, ATA_IMAGE, "", 2,
          {"WARNING: Option forces WRITE BUFFER CMD method on a ATA drive\n",
           "Force write buffer command\n", "sense_key=0x05\n", " !\n", "FW Download FAILED\n"},
          {}));

  // ---- the revision read back after a rules-file download -----------------
  add(covered("verify_succeeds",
              "tests/driver/config_mode_test.cpp: Verification.AfterDownload/Matches"));
  add(covered("verify_read_fails",
              "tests/driver/config_mode_test.cpp: Verification.AfterDownload/ReadBackFails"));
  add(covered("verify_revision_unchanged",
              "tests/driver/config_mode_test.cpp: Verification.AfterDownload/Unchanged"));
  add(covered("verify_revision_does_not_match_the_rule",
              "tests/driver/config_mode_test.cpp: Verification.AfterDownload/OtherRevision"));

  // ---- loading the rules file --------------------------------------------
  const json two_sata = sim_fixture({sata(), sata("/dev/sg2")});
  add(covered(
      "rules_file_missing",
      "tests/driver/config_mode_test.cpp: RulesFile.LoadFailuresEndTheRunWithTheHandleClosed"));
  add(run("rules_file_not_a_regular_file", two_sata, {"-c", "/dev/stdin"}, 0, "", 1,
          {"Scanning /dev/stdin\n"}, {"Could not open /dev/stdin\n"}, {"/dev/sg2"}, "not a file"));
  add(run("rules_file_short_read", two_sata, {"-c", "@short"}, 0, "", 1, {"Scanning @short\n"},
          {"Could not read @short\n"}, {"/dev/sg2"}));
  add(covered(
      "rules_file_cannot_be_deciphered",
      "tests/driver/config_mode_test.cpp: RulesFile.LoadFailuresEndTheRunWithTheHandleClosed"));
  add(covered("rules_file_container_codes",
              "tests/cfs/container_test.cpp: CfsLoad.FilesThatCannotBeReadGiveTheirCodes"));

  // ---- looking the drive up ---------------------------------------------
  add(covered("lookup_syntax_error",
              "tests/driver/config_mode_test.cpp: LookupOutcomes.MessageAndExitCode/SyntaxError"));
  add(covered(
      "lookup_no_rule_applies",
      "tests/driver/config_mode_test.cpp: LookupOutcomes.MessageAndExitCode/NoRuleApplies"));
  add(covered(
      "lookup_model_matches_no_rule",
      "tests/driver/config_mode_test.cpp: LookupOutcomes.MessageAndExitCode/ModelMatchesNoRule"));
  add(covered("lookup_revision_matches_no_rule",
              "tests/driver/config_mode_test.cpp: "
              "LookupOutcomes.MessageAndExitCode/RevisionMatchesNoRule"));
  add(covered("lookup_firmware_up_to_date",
              "tests/driver/config_mode_test.cpp: LookupOutcomes.MessageAndExitCode/UpToDate"));
  add(covered("lookup_report_only", "tests/driver/config_mode_test.cpp: RulesFile.ReportOnly"));
  add(covered("lookup_codes_of_the_rule_text", "tests/cfs/rules_test.cpp: CfsLookup.Table"));
  return rows;
}

// A regular file whose size says more than it holds: a sysfs attribute.
std::string short_read_file() {
  for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                        "/sys/kernel/uevent_seqnum", "/sys/power/state"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && std::filesystem::file_size(p, ec) == 4096) {
      return p;
    }
  }
  return "";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Checks that each text appears in `where`, in order, and never in `other`.
void expect_in_order(const std::string& where, const std::string& other,
                     const std::vector<std::string>& texts, const char* stream) {
  std::size_t from = 0;
  for (const std::string& t : texts) {
    const std::size_t at = where.find(t, from);
    EXPECT_NE(at, std::string::npos)
        << "missing on " << stream << " (in this order): \"" << t << "\"\n--- " << stream << ":\n"
        << where;
    if (at != std::string::npos) from = at + t.size();
    EXPECT_EQ(other.find(t), std::string::npos) << "\"" << t << "\" on the wrong stream";
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FaultSweep : public testing::TestWithParam<sweep_row> {};

TEST_P(FaultSweep, MessageStreamAndExitCode) {
  const sweep_row& row = GetParam();
  if (!row.covered_by.empty()) {
    // "file: Suite.Test[/row]": the test must exist in that file (and the
    // row among its cases).
    const std::size_t colon = row.covered_by.find(": ");
    ASSERT_NE(colon, std::string::npos) << row.covered_by;
    const std::string file = row.covered_by.substr(0, colon);
    std::string test = row.covered_by.substr(colon + 2);
    std::string param_row;
    if (const std::size_t slash = test.find('/'); slash != std::string::npos) {
      param_row = test.substr(slash + 1);
      test.resize(slash);
    }
    const std::size_t dot = test.find('.');
    ASSERT_NE(dot, std::string::npos) << row.covered_by;
    const std::string source = read_text(std::string(UCP_SOURCE_DIR) + "/" + file);
    ASSERT_FALSE(source.empty()) << "no test file " << file;
    const std::string decl = "(" + test.substr(0, dot) + ", " + test.substr(dot + 1) + ")";
    EXPECT_NE(source.find(decl), std::string::npos) << file << " has no test " << test;
    if (!param_row.empty()) {
      EXPECT_NE(source.find("\"" + param_row + "\""), std::string::npos)
          << file << " has no case " << param_row;
    }
    return;
  }

  const std::string fw = write_temp_file("fw.lod", test_image(row.image, 7));
  std::map<std::string, std::string> subst = {{"@fw", fw}};
  if (!row.rules.empty()) {
    std::vector<std::uint8_t> cfs;
    const std::string text = replace_all(row.rules, "@fw", fw);
    ASSERT_EQ(cfs_pack(text, cfs_default_pad(text.size()), cfs), 0);
    subst["@cfs"] = write_temp_file("rules.cfs", cfs);
  }
  if (std::find(row.args.begin(), row.args.end(), "@short") != row.args.end()) {
    subst["@short"] = short_read_file();
    ASSERT_FALSE(subst["@short"].empty()) << "no sysfs attribute file to read";
  }
  const auto fill = [&subst](std::string s) {
    for (const auto& [from, to] : subst) s = replace_all(s, from, to);
    return s;
  };
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(fill(a));
  std::vector<std::string> out;
  for (const std::string& t : row.out) out.push_back(fill(t));
  std::vector<std::string> err;
  for (const std::string& t : row.err) err.push_back(fill(t));

  run_options opts;
  opts.stdin_text = row.run_input;
  const ucp_run r = run_ucodepush(json::parse(row.fixture), args, opts);

  EXPECT_EQ(r.code, row.code) << "--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
  expect_in_order(r.out, r.err, out, "stdout");
  expect_in_order(r.err, r.out, err, "stderr");
  std::vector<std::string> never = row.never;
  // A run that ends in failure reports no success.
  if (row.code != 0 && row.code < 64) never.emplace_back("SUCCESSFUL");
  for (const std::string& t : never) {
    EXPECT_EQ((r.out + r.err).find(t), std::string::npos) << "\"" << t << "\" printed";
  }
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n') << "the final newline is missing";

  std::map<std::string, int> open_handles;
  for (const sim_command& c : r.log) {
    if (c.event == "open" && c.raw.value("result", -1) >= 0) ++open_handles[c.dev];
    if (c.event == "close") --open_handles[c.dev];
    for (const std::string& d : row.untouched) {
      EXPECT_NE(c.dev, d) << d << " was reached after the run should have ended: " << c.raw.dump();
    }
  }
  for (const auto& [dev, n] : open_handles) EXPECT_EQ(n, 0) << dev << " left open";
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultSweep, testing::ValuesIn(sweep_rows()),
                         [](const testing::TestParamInfo<sweep_row>& i) { return i.param.name; });

}  // namespace
