// The fault sweep's rows (see fault_sweep_rows.h).
#include "fault_sweep_rows.h"

#include <cstdio>
#include <utility>

#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

// Sizes of the firmware images: three full 32768-byte transfers and a
// partial one. The ATA image is a whole number of 512-byte blocks, as a
// drive takes only whole blocks.
constexpr std::size_t SCSI_IMAGE = 100000;
constexpr std::size_t ATA_IMAGE = 3 * 32768 + 1024;

// A SAS drive that takes SCSI_IMAGE and then reports A002, and a SATA drive
// that takes ATA_IMAGE and then reports revision KV010204.
const scsi_model ACME_SAS = {.vendor = "ACME",
                             .product = "KV4000-SAS",
                             .revision = "A001",
                             .serial = "ZA1B2C3D4E5F",
                             .image = any_image(SCSI_IMAGE, "A002")};
const sata_model KV2000_SATA = {.model = "KV2000 SIMULATED",
                                .serial = "S1234567",
                                .firmware = "KV010203",
                                .image = any_image(ATA_IMAGE, "KV010204")};

// The rule that sends the SATA drive's image and expects KV010204 after it.
const char* const RULE_FOR_SATA = "KV2000*;KV0102*;@fw;KV010204\n";

}  // namespace

std::vector<sweep_row> sweep_rows() {
  std::vector<sweep_row> rows;
  const auto add = [&rows](sweep_row r) { rows.push_back(std::move(r)); };
  const json sas = sas_drive("/dev/sg0", ACME_SAS);
  const json sata = sata_drive("/dev/sg1", KV2000_SATA);

  // ---- device list ------------------------------------------------------
  add({.name = "scan_of_dev_fails",
       .fixture = json{{"scandir_errno", "EACCES"}, {"drives", json::array()}},
       .args = {"-i"},
       .code = 1,
       .err = {"scandir: Permission denied\n"}});

  // ---- open and driver version -------------------------------------------
  add({.name = "open_fails_outside_an_iterating_run",
       .fixture = sim_fixture({with(sas, "open_errno", "EACCES"), sas_drive("/dev/sg2", ACME_SAS)}),
       .args = {"-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"Error: Could not open handle to /dev/sg0\n"},
       .err = {"get_sg_fd: Permission denied\n"},
       .untouched = {"/dev/sg2"}});
  add({.name = "open_fails_in_an_iterating_run",
       .fixture = sim_fixture({with(sas, "open_errno", "EACCES"), sas_drive("/dev/sg2", ACME_SAS)}),
       .args = {"-i"},
       .code = 65,
       .out = {"Error: Could not open handle to /dev/sg0\n", "ACME      /dev/sg2 MN: KV4000-SAS "},
       .err = {"get_sg_fd: Permission denied\n"}});
  add({.name = "version_query_fails",
       .fixture = sim_fixture({with(sas, "version_errno", "EINVAL")}),
       .args = {"-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
               "Error: Could not open handle to /dev/sg0\n"},
       .err = {"SG_GET_VERSION_NUM: Invalid argument\n"}});
  add({.name = "version_below_30000",
       .fixture = sim_fixture({with(sas, "sg_version", 29999)}),
       .args = {"-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"get_sg_fd: SG_GET_VERSION_NUM on /dev/sg0 failed \n",
               "Error: Could not open handle to /dev/sg0\n"},
       .err = {"SG_GET_VERSION_NUM: "}});
  add({.name = "version_30000_is_enough",
       .fixture = sim_fixture({with(sas, "sg_version", 30000)}),
       .args = {"-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .out = {"Microcode Download to /dev/sg0 SUCCESSFUL\n"}});

  // ---- INQUIRY and the serial-number page --------------------------------
  add({.name = "inquiry_fails_outside_an_iterating_run",
       .fixture = sim_fixture({with_faults(sas, {{{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}}),
                               sas_drive("/dev/sg2", ACME_SAS)}),
       .args = {"-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n"},
       .err = {"send_io: Input/output error\n"},
       .untouched = {"/dev/sg2"}});
  add({.name = "inquiry_times_out_in_model_mode",
       .fixture = sim_fixture({with_faults(sas, {{{"opcode", "0x12"}, {"host_status", "0x03"}}}),
                               sas_drive("/dev/sg2", ACME_SAS)}),
       .args = {"-m", "KV4000-SAS", "-f", "@fw", "-d", "/dev/sg0", "-d", "/dev/sg2"},
       .image = SCSI_IMAGE,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n",
               "Microcode Download to /dev/sg2 SUCCESSFUL\n"},
       .err = {"send_io: Connection timed out\n"}});
  // An INQUIRY not answered GOOD with its standard bytes says nothing of
  // the device (its zeroed buffer would read as a disk): a failed INQUIRY,
  // and nothing more goes to the device. A CD drive taken for a disk would
  // be sent A1h, which it executes as BLANK. A BUSY reaches the program
  // only from a drive that stays busy for the whole command's timeout (5 s):
  // the kernel's midlayer sends the command again until then.
  const json cd = scsi_device("/dev/sg0", 5);
  const json inquiry_check_condition = {{"opcode", "0x12"},
                                        {"sense", {{"key", 5}, {"asc", "0x24"}}}};
  const json inquiry_busy = {{"opcode", "0x12"}, {"count", 0}, {"status", 8}};
  const json inquiry_not_ready = {{"opcode", "0x12"},
                                  {"sense", {{"key", 2}, {"asc", "0x04"}, {"ascq", "0x01"}}}};
  const json inquiry_without_data = {{"opcode", "0x12"}, {"status", 0}};
  const std::vector<std::string> pass_through = {"85", "a1"};
  add({.name = "inquiry_check_condition_is_a_failed_inquiry",
       .fixture = sim_fixture({with_faults(sas, json::array({inquiry_check_condition}))}),
       .args = {"-i"},
       .code = 3,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n"},
       .never = {"MN:"},
       .never_sent = pass_through});
  add({.name = "inquiry_busy_on_a_cd_drive_in_a_listing",
       .fixture = sim_fixture({with_faults(cd, json::array({inquiry_busy}))}),
       .args = {"-i"},
       .code = 3,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n"},
       .never = {"MN:"},
       .never_sent = pass_through});
  add({.name = "inquiry_busy_on_a_cd_drive_forced_pass_through",
       .fixture = sim_fixture({with_faults(cd, json::array({inquiry_busy}))}),
       .args = {"-p", "-f", "@fw", "-d", "/dev/sg0"},
       .image = ATA_IMAGE,
       .code = 3,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n"},
       .never = {"Flashing", "Force ata passthrough"},
       .never_sent = pass_through});
  add({.name = "inquiry_not_ready_on_a_cd_drive",
       .fixture = sim_fixture({with_faults(cd, json::array({inquiry_not_ready}))}),
       .args = {"-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"Sending INQUIRY command to /dev/sg0 Failed\n"},
       .never = {"Flashing"},
       .never_sent = {"85", "a1", "3b"}});
  add({.name = "inquiry_good_without_data_in_rules_file_mode",
       .fixture = sim_fixture({with_faults(sata, json::array({inquiry_without_data})),
                               sata_drive("/dev/sg2", KV2000_SATA)}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .out = {"Sending INQUIRY command to /dev/sg1 Failed\n",
               "Microcode Download to /dev/sg2 SUCCESSFUL & verified\n"},
       .never_sent_to = {"/dev/sg1", {"85", "a1"}}});
  add({.name = "serial_page_fails_outside_an_iterating_run",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x12"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
       .args = {"-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .code = 3,
       .out = {"Sending INQUIRY VPD 0x80 command to /dev/sg0 Failed\n"},
       .err = {"send_io: Input/output error\n"}});
  add({.name = "serial_page_fails_in_rules_file_mode",
       .fixture = sim_fixture(
           {with_faults(sata_drive("/dev/sg0", KV2000_SATA),
                        {{{"opcode", "0x12"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}}),
            sata}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .out = {"Sending INQUIRY VPD 0x80 command to /dev/sg0 Failed\n", "Scanning @cfs\n",
               "Microcode Download to /dev/sg1 SUCCESSFUL & verified\n"},
       .err = {"send_io: Input/output error\n"}});
  // The INQUIRY CDBs and send_inq's refusal of a short buffer, which the
  // program never hands it: tests/sg/transport_sim_test.cpp.

  // ---- IDENTIFY ---------------------------------------------------------
  add({.name = "identify_16_refused_12_used",
       .fixture = sim_fixture({with(sata, "sat", {{"pt16", false}, {"pt12", true}})}),
       .args = {"-i"},
       .code = 65,
       .out = {"ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: "
               "KV010203\n"}});
  add({.name = "identify_transport_fails_then_12_byte_form",
       .fixture =
           sim_fixture({with_faults(sata, {{{"ata_command", "0xec"}, {"ioctl_errno", "EIO"}}})}),
       .args = {"-i"},
       .code = 65,
       .out = {"ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: "
               "KV010203\n"},
       .err = {"send_io: Input/output error\n"}});
  add({.name = "no_identify_form_answers_drive_is_scsi",
       .fixture = sim_fixture({with(sata, "sat", {{"pt16", false}, {"pt12", false}})}),
       .args = {"-i"},
       .code = 65,
       .out = {
           "ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: 0203\n"}});
  // RECOVERED ERROR with no registers is no success: only registers that
  // came back and show one may overrule the key. The drive is a SCSI drive.
  add({.name = "identify_recovered_error_without_registers_drive_is_scsi",
       .fixture = sim_fixture({with_faults(
           sata,
           {{{"ata_command", "0xec"}, {"count", 0}, {"resid", 0}, {"sense", {{"key", 1}}}}})}),
       .args = {"-i"},
       .code = 65,
       .out = {
           "ATA       /dev/sg1 MN: KV2000 SIMULATED        SN: S1234567             FW: 0203\n"}});
  add({.name = "model_read_fails_product_shown",
       .fixture = sim_fixture(
           {with_faults(with(sata, "identify",
                             {{"model", "KV2000 SIMULATED DISK"},
                              {"serial", "S1234567"},
                              {"firmware", "KV010203"}}),
                        {{{"ata_command", "0xec"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
       .args = {"-i"},
       .code = 65,
       .out = {"MN: KV2000 SIMULATED        SN: S1234567"},
       .err = {"send_io: Input/output error\n"}});
  add({.name = "revision_read_fails_drive_passed_over_in_rules_file_mode",
       .fixture = sim_fixture({with_faults(
           sata, {{{"ata_command", "0xec"}, {"occurrence", 3}, {"ioctl_errno", "EIO"}}})}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .err = {"send_io: Input/output error\n"},
       .never = {"Scanning", "Flashing"}});
  // Identity buffers that are too short, which the program never passes:
  // tests/ata/strings_test.cpp.

  // ---- firmware file ----------------------------------------------------
  add({.name = "firmware_file_missing",
       .fixture = sim_fixture({sas}),
       .args = {"-f", "missing.lod", "-d", "/dev/sg0"},
       .code = 2,
       .out = {"Couldn't open file missing.lod needed for /dev/sg0\n"},
       .err = {"fopen: No such file or directory\n"},
       .never = {"Flashing"}});
  add({.name = "firmware_file_is_a_directory",
       .fixture = sim_fixture({sas}),
       .args = {"-f", ".", "-d", "/dev/sg0"},
       .code = 2,
       .out = {"Flashing microcode file . to /dev/sg0\n",
               "Error: the fw file is not a regular file\n", "FW Download FAILED\n"}});

  // ---- WRITE BUFFER, each transfer ---------------------------------------
  const std::vector<std::string> direct = {"-f", "@fw", "-d", "/dev/sg0"};
  add({.name = "write_buffer_succeeds_and_drive_reports_new_microcode",
       .fixture = sim_fixture({sas}),
       .args = direct,
       .image = SCSI_IMAGE,
       .out = {" .  .  .  :  !\n", "Microcode Download to /dev/sg0 SUCCESSFUL\n"}});
  add({.name = "write_buffer_first_transfer_refused",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"sense", {{"key", 5}, {"asc", "0x24"}}}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {"sense_key=0x05\n", " !\n", "FW Download FAILED\n"}});
  add({.name = "write_buffer_second_transfer_ioctl_fails",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" . ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Input/output error\nsend_io: Input/output error\n"}});
  add({.name = "write_buffer_third_transfer_times_out",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"occurrence", 3}, {"host_status", "0x03"}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" .  . ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Connection timed out\nsend_io: Connection timed out\n"}});
  // The kernel's error handler takes over a WRITE BUFFER that timed out at
  // the host adapter; its TEST UNIT READY takes any unit attention the drive
  // had pending (a scsi_debug drive has one after each transfer).
  add({.name = "write_buffer_last_partial_transfer_times_out",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"occurrence", 4}, {"host_status", "0x03"}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" .  .  . ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Connection timed out\nsend_io: Connection timed out\n"}});
  add({.name = "write_buffer_last_partial_transfer_ioctl_fails",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"occurrence", 4}, {"ioctl_errno", "EIO"}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" .  .  . ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Input/output error\nsend_io: Input/output error\n"}});
  add({.name = "write_buffer_last_partial_transfer_refused",
       .fixture = sim_fixture({with_faults(
           sas,
           {{{"opcode", "0x3b"}, {"occurrence", 4}, {"sense", {{"key", 3}, {"asc", "0x0c"}}}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {"sense_key=0x03\n", " !\n", "FW Download FAILED\n"}});
  // A transfer answered GOOD whose residual count says its bytes did not
  // move is no transfer: the download fails, naming what did not arrive.
  add({.name = "write_buffer_good_but_nothing_moved",
       .fixture =
           sim_fixture({with_faults(sas, {{{"opcode", "0x3b"}, {"count", 0}, {"status", 0}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" !\n", "Error: 32768 bytes of the transfer at offset 0 did not reach /dev/sg0\n",
               "FW Download FAILED\n"},
       .never = {" . "}});
  add({.name = "write_buffer_last_transfer_short",
       .fixture = sim_fixture({with_faults(
           sas, {{{"opcode", "0x3b"}, {"occurrence", 4}, {"status", 0}, {"resid", 100}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {" .  .  .  !\n",
               "Error: 100 bytes of the transfer at offset 98304 did not reach /dev/sg0\n",
               "FW Download FAILED\n"}});
  add({.name = "write_buffer_whole_image_refused",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"sense", {{"key", 5}, {"asc", "0x26"}}}}})}),
       .args = {"-u", "-f", "@fw", "-d", "/dev/sg0"},
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {"sense_key=0x05\n", " !\n", "FW Download FAILED\n"}});
  add({.name = "write_buffer_empty_image",
       .fixture = sim_fixture({sas}),
       .args = direct,
       .code = 2,
       .out = {"send_write_buffer Invalid Command Parameters\n", "FW Download FAILED\n"},
       .never = {" !"}});
  // Errors on one transfer of four (SCSI_IMAGE: three full, one partial):
  // the transfers before it are taken, the run fails there.
  const auto markers_before = [](int k) {
    std::string s;
    for (int i = 1; i < k; ++i) s += " . ";
    return s;
  };
  struct transfer_error {
    const char* what;
    int key, asc;
    int transfer;
  };
  for (const transfer_error& e :
       {transfer_error{"medium_error", 3, 0x0c, 2}, transfer_error{"hardware_error", 4, 0x44, 2},
        transfer_error{"hardware_error", 4, 0x44, 4}}) {
    char key[32];
    std::snprintf(key, sizeof key, "sense_key=0x%02x\n", e.key);
    add({.name = std::string("write_buffer_") + e.what +
                 (e.transfer == 4 ? "_on_the_last" : "_on_a_middle") + "_transfer",
         .fixture =
             sim_fixture({with_faults(sas, {{{"opcode", "0x3b"},
                                             {"occurrence", e.transfer},
                                             {"sense", {{"key", e.key}, {"asc", e.asc}}}}})}),
         .args = direct,
         .image = SCSI_IMAGE,
         .code = 2,
         .out = {markers_before(e.transfer) + key, " !\n", "FW Download FAILED\n"}});
  }
  // A host adapter's failure on the second transfer: no SCSI status, the
  // run fails there.
  struct host_error {
    const char* what;
    int host_status;
  };
  for (const host_error& h : {host_error{"did_reset", 0x08}, host_error{"did_no_connect", 0x01},
                              host_error{"did_bad_target", 0x04}}) {
    add({.name = std::string("write_buffer_second_transfer_") + h.what,
         .fixture = sim_fixture({with_faults(
             sas, {{{"opcode", "0x3b"}, {"occurrence", 2}, {"host_status", h.host_status}}})}),
         .args = direct,
         .image = SCSI_IMAGE,
         .code = 2,
         .out = {" . ", " !\n", "FW Download FAILED\n"},
         .err = {"send_io: Input/output error\nsend_io: Input/output error\n"}});
  }
  // BUSY and TASK SET FULL never reach the program: the kernel's midlayer
  // sends the transfer again until the drive takes it.
  for (const auto& [what, status] : {std::pair{"busy", 0x08}, std::pair{"task_set_full", 0x28}}) {
    add({.name = std::string("write_buffer_second_transfer_") + what + "_twice",
         .fixture = sim_fixture({with_faults(
             sas, {{{"opcode", "0x3b"}, {"occurrence", 2}, {"count", 2}, {"status", status}}})}),
         .args = direct,
         .image = SCSI_IMAGE,
         .out = {" .  .  .  :  !\n", "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
         .never = {"sense_key"}});
  }

  // ---- unit attentions, wherever they come --------------------------------
  // A unit attention on an identification command is answered by sending
  // it again; on a transfer, by sending that transfer again (" * "); on
  // TEST UNIT READY after the download only ASC 3Fh counts as the new
  // microcode in effect.
  struct attention {
    const char* what;
    int asc, ascq;
  };
  for (const attention& a : {attention{"reset", 0x29, 0x00}, attention{"power_on", 0x29, 0x01},
                             attention{"microcode_changed", 0x3f, 0x01}}) {
    const json ua = {{"asc", a.asc}, {"ascq", a.ascq}};
    const std::string ok = "Microcode Download to /dev/sg0 SUCCESSFUL\n";
    for (const auto& [place, occurrence] : {std::pair{"inquiry", 1}, std::pair{"serial_page", 2}}) {
      add({.name = std::string("unit_attention_") + a.what + "_on_" + place,
           .fixture = sim_fixture({with_faults(
               sas, {{{"opcode", "0x12"}, {"occurrence", occurrence}, {"unit_attention", ua}}})}),
           .args = direct,
           .image = SCSI_IMAGE,
           .out = {" .  .  .  :  !\n", ok},
           .never = {"Failed"}});
    }
    for (int k = 1; k <= 4; ++k) {
      std::string after = " * ";
      for (int i = k; i <= 4; ++i) after += i < 4 ? " . " : " : ";
      add({.name = std::string("unit_attention_") + a.what + "_on_write_buffer_transfer_" +
                   std::to_string(k),
           .fixture = sim_fixture({with_faults(
               sas, {{{"opcode", "0x3b"}, {"occurrence", k}, {"unit_attention", ua}}})}),
           .args = direct,
           .image = SCSI_IMAGE,
           .out = {markers_before(k) + "sense_key=0x06\n", "Ignoring unit attention\n",
                   after + " !\n", ok}});
    }
    char line[64];
    std::snprintf(line, sizeof line, "SENSE=0x06, ACQ=0x%02x ASCQ=0x%02x\n", a.asc, a.ascq);
    sweep_row tur = {
        .name = std::string("unit_attention_") + a.what + "_on_test_unit_ready",
        .fixture = sim_fixture({with_faults(sas, {{{"opcode", 0}, {"unit_attention", ua}}})}),
        .args = direct,
        .image = SCSI_IMAGE,
        .out = {line, "WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n", ok}};
    if (a.asc == 0x3f) {
      tur.out = {" .  .  .  :  !\n", ok};
      tur.never = {"SENSE=", "WARNING"};
    }
    add(tur);
  }

  // Plans WRITE BUFFER cannot express (offsets past 16 MiB, whole images
  // over 8 MiB), which no file the program reads here reaches:
  // tests/sg/write_buffer_sim_test.cpp.

  // ---- TEST UNIT READY after a SCSI download -----------------------------
  add({.name = "test_unit_ready_answers_good",
       // The drive took the image, and answers TEST UNIT READY with GOOD
       // rather than with the unit attention of its new microcode.
       .fixture = sim_fixture({with_faults(sas, {{{"opcode", 0}, {"status", 0}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .out = {"SENSE=0x00, ACQ=0x00 ASCQ=0x00\n",
               "WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n",
               "Microcode Download to /dev/sg0 SUCCESSFUL\n"}});
  add({.name = "test_unit_ready_ioctl_fails",
       .fixture = sim_fixture({with_faults(sas, {{{"opcode", 0}, {"ioctl_errno", "EIO"}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .out = {"WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n",
               "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
       .err = {"send_io: Input/output error\nsend_io: Input/output error\n"}});
  // The drive never answers: the kernel times the command out (5 s) and
  // its error handler ends it.
  add({.name = "test_unit_ready_never_completes",
       .fixture = sim_fixture({with_faults(sas, {{{"opcode", 0}, {"never_completes", true}}})}),
       .args = direct,
       .image = SCSI_IMAGE,
       .out = {"WARNING: TEST UNIT READY cmd after MICROCODE DL failed\n",
               "Microcode Download to /dev/sg0 SUCCESSFUL\n"},
       .err = {"send_io: Connection timed out\nsend_io: Connection timed out\n"}});

  // ---- activation -------------------------------------------------------
  // ILLEGAL REQUEST, COMMAND SEQUENCE ERROR to WRITE BUFFER mode 0Fh: the
  // drive holds no deferred microcode.
  add({.name = "activation_with_nothing_deferred",
       .fixture = sim_fixture(
           {with_faults(sas, {{{"opcode", "0x3b"}, {"sense", {{"key", 5}, {"asc", "0x2c"}}}}})}),
       .args = {"--activate", "-d", "/dev/sg0"},
       .code = 2,
       .out = {"Activating deferred microcode on /dev/sg0\n",
               "/dev/sg0 has no deferred microcode to activate\n"}});

  // ---- DOWNLOAD MICROCODE, each transfer ---------------------------------
  const std::vector<std::string> ata_direct = {"-f", "@fw", "-d", "/dev/sg1"};
  add({.name = "ata_download_succeeds",
       .fixture = sim_fixture({sata}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .out = {" .  .  .  :  !\n", "Microcode Download to /dev/sg1 SUCCESSFUL\n"}});
  // A host-managed zoned SATA drive (peripheral device type 14h) is a disk:
  // it takes ATA PASS-THROUGH as any other.
  add({.name = "ata_download_to_a_host_managed_zoned_drive",
       .fixture = sim_fixture({with(sata, "device_type", 0x14)}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .out = {" .  .  .  :  !\n", "Microcode Download to /dev/sg1 SUCCESSFUL\n"},
       .never_sent = {"3b"}});
  add({.name = "ata_first_transfer_aborted_descriptor_sense",
       .fixture = sim_fixture({with(
           with_faults(sata, {{{"ata_command", "0x92"}, {"ata_error", 4}, {"ata_status", "0x51"}}}),
           "sat", {{"style", "sat-descriptor"}})}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"\nATA Ret: Err 0x4, Dev 0x", ", Status 0x51\n", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: "}});
  add({.name = "ata_first_transfer_aborted_libata_fixed_sense",
       .fixture = sim_fixture({with_faults(
           sata, {{{"ata_command", "0x92"}, {"ata_error", 4}, {"ata_status", "0x51"}}})}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"\nATA Ret: Err 0x", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: "}});
  add({.name = "ata_good_but_nothing_moved",
       .fixture = sim_fixture(
           {with_faults(sata, {{{"ata_command", "0x92"}, {"count", 0}, {"status", 0}}})}),
       .args = {"-f", "@fw", "-d", "/dev/sg1"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {" !\n", "Error: 32768 bytes of the transfer at offset 0 did not reach /dev/sg1\n",
               "FW Download FAILED\n"},
       .never = {" . "}});
  add({.name = "ata_second_transfer_ioctl_fails",
       .fixture = sim_fixture({with_faults(
           sata, {{{"ata_command", "0x92"}, {"occurrence", 2}, {"ioctl_errno", "EIO"}}})}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {" . ", "\nATA Ret: Err 0x0, ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Input/output error\n"}});
  add({.name = "ata_third_transfer_times_out",
       .fixture = sim_fixture({with_faults(
           sata, {{{"ata_command", "0x92"}, {"occurrence", 3}, {"host_status", "0x03"}}})}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {" .  . ", "\nATA Ret: ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: Connection timed out\nsend_io: Connection timed out\n"}});
  // The drive takes every transfer and still expects segments (COUNT 01h
  // on the last one): the image it holds is incomplete.
  add({.name = "ata_last_transfer_expects_more",
       .fixture = sim_fixture(
           {with(sata, "accept", json::array({{{"size", 2 * ATA_IMAGE}, {"new_firmware", "X"}}}))}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {" .  .  .  : \nsend_ata_download: the drive expects more microcode", " !\n",
               "FW Download FAILED\n"}});
  add({.name = "ata_remainder_transfer_aborted",
       .fixture = sim_fixture({with_faults(sata, {{{"ata_command", "0x92"},
                                                   {"occurrence", 4},
                                                   {"ata_error", 4},
                                                   {"ata_status", "0x51"}}})}),
       .args = ata_direct,
       .image = ATA_IMAGE,
       .code = 2,
       .out = {" .  .  . ", "\nATA Ret: ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: "}});
  add({.name = "ata_whole_image_aborted",
       .fixture = sim_fixture({with(sata, "abort_download", true)}),
       .args = {"-u", "-f", "@fw", "-d", "/dev/sg1"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"\nATA Ret: ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: "}});
  add({.name = "ata_empty_image",
       .fixture = sim_fixture({sata}),
       .args = ata_direct,
       .code = 2,
       .out = {"ERROR: Data Length to ATA PASSTHROUGH function cannot be 0\n",
               "FW Download FAILED\n"}});
  // A partial block cannot be carried: its bytes would be lost.
  add({.name = "ata_image_not_whole_blocks",
       .fixture = sim_fixture({sata}),
       .args = ata_direct,
       .image = SCSI_IMAGE,
       .code = 2,
       .out = {"send_ata_download: image of 100000 bytes is not a whole number of 512-byte blocks",
               "FW Download FAILED\n"}});
  add({.name = "ata_deferred_download_first_transfer_aborted",
       .fixture = sim_fixture({with_faults(sata, {{{"ata_command", "0x92"},
                                                   {"ata_features", 14},
                                                   {"ata_error", 4},
                                                   {"ata_status", "0x51"}}})}),
       .args = {"-e", "64", "-f", "@fw", "-d", "/dev/sg1"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"\nATA Ret: ", " !\n", "FW Download FAILED\n"},
       .err = {"send_io: "}});

  // ---- a forced method the drive does not take ---------------------------
  // The SAT layer is missing: ILLEGAL REQUEST with no ATA registers. The
  // ERROR register alone would call that a success.
  add({.name = "forced_ata_pass_through_on_a_scsi_drive",
       .fixture = sim_fixture({sas}),
       .args = {"-p", "-f", "@fw", "-d", "/dev/sg0"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"WARNING: Option forces SAT PASSTHROUGH method on a non-ATA drive\n",
               "Force ata passthrough\n", "\nATA Ret: Err 0x0, Dev 0x0, Status 0x0\n", " !\n",
               "FW Download FAILED\n"},
       .err = {"send_io: Input/output error\n"}});
  // To a CD/DVD drive A1h is BLANK: the forced method is refused.
  add({.name = "forced_ata_pass_through_on_a_cd_drive",
       .fixture = sim_fixture({with(sas, "device_type", 5)}),
       .args = {"-p", "-f", "@fw", "-d", "/dev/sg0"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"Force ata passthrough\n",
               "Error: not a disk (peripheral device type 0x05): no ATA PASS-THROUGH is sent\n",
               "FW Download FAILED\n"},
       .never = {"ATA Ret"}});
  // The notices of a forced method come once the image is read, as the
  // download prints them: a file that reads short has none.
  add({.name = "forced_write_buffer_file_reads_short",
       .fixture = sim_fixture({sas}),
       .args = {"-w", "-f", "@short", "-d", "/dev/sg0"},
       .code = 2,
       .out = {"Flashing microcode file @short to /dev/sg0\n", "Error: couldn't read the fw file\n",
               "FW Download FAILED\n"},
       .never = {"Force write buffer command"},
       .never_sent = {"3b"}});
  add({.name = "forced_pass_through_file_reads_short",
       .fixture = sim_fixture({sata}),
       .args = {"-p", "-f", "@short", "-d", "/dev/sg1"},
       .code = 2,
       .out = {"Flashing microcode file @short to /dev/sg1\n", "Error: couldn't read the fw file\n",
               "FW Download FAILED\n"},
       .never = {"Force ata passthrough"},
       .never_sent = {"a1 0a 26"}});
  add({.name = "forced_write_buffer_on_an_ata_drive",
       .fixture = sim_fixture({sata}),
       .args = {"-w", "-f", "@fw", "-d", "/dev/sg1"},
       .image = ATA_IMAGE,
       .code = 2,
       .out = {"WARNING: Option forces WRITE BUFFER CMD method on a ATA drive\n",
               "Force write buffer command\n", "sense_key=0x05\n", " !\n",
               "FW Download FAILED\n"}});

  // ---- the revision read back after a rules-file download -----------------
  add({.name = "verify_succeeds",
       .fixture = sim_fixture({sata}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .out = {"Scanning @cfs\n", "Flashing microcode file @fw to /dev/sg1\n", " .  .  .  :  !\n",
               "Microcode Download to /dev/sg1 SUCCESSFUL & verified\n"}});
  // Identification sends three 12-byte IDENTIFY commands; the fourth is the
  // read-back.
  add({.name = "verify_read_fails",
       .fixture = sim_fixture({with_faults(sata, {{{"opcode", "0xa1"},
                                                   {"ata_command", "0xec"},
                                                   {"occurrence", 4},
                                                   {"ioctl_errno", "EIO"}}})}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .code = 2,
       .out = {" .  .  .  :  !\n", "Download FAILED\n"},
       .err = {"send_io: Input/output error\n",
               "WARNING: Unabled to verify firmware revision change.\n"}});
  add({.name = "verify_revision_unchanged",
       .fixture = sim_fixture({with(sata, "accept", json::array({{{"size", ATA_IMAGE}}}))}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .code = 2,
       .out = {" .  .  .  :  !\n", "Download FAILED\n"},
       .err = {"Error: Firmware revision change verification failed.\n"}});
  add({.name = "verify_revision_does_not_match_the_rule",
       .fixture = sim_fixture({with(
           sata, "accept", json::array({{{"size", ATA_IMAGE}, {"new_firmware", "KV019999"}}}))}),
       .args = {"-c", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .code = 2,
       .out = {" .  .  .  :  !\n", "Download FAILED\n"},
       .err = {"Error: Firmware revision does not match CFS file.\n"}});

  // ---- reading the rules file ------------------------------------------
  // Read whole and checked before the first drive: a file that cannot be
  // used ends the run before any drive is opened, without "Scanning".
  const json two_sata = sim_fixture({sata, sata_drive("/dev/sg2", KV2000_SATA)});
  add({.name = "rules_file_missing",
       .fixture = two_sata,
       .args = {"-c", "absent.cfs"},
       .code = 1,
       .err = {"Could not open absent.cfs\n"},
       .untouched = {"/dev/sg1", "/dev/sg2"},
       .never = {"Scanning"}});
  add({.name = "rules_file_not_a_regular_file",
       .fixture = two_sata,
       .args = {"-c", "/dev/stdin"},
       .code = 1,
       .err = {"Could not open /dev/stdin\n"},
       .untouched = {"/dev/sg1", "/dev/sg2"},
       .input = "not a file",
       .never = {"Scanning"}});
  add({.name = "rules_file_short_read",
       .fixture = two_sata,
       .args = {"-c", "@short"},
       .code = 1,
       .err = {"Could not read @short\n"},
       .untouched = {"/dev/sg1", "/dev/sg2"},
       .never = {"Scanning"}});
  // The firmware image is noise, not a rules file.
  add({.name = "rules_file_cannot_be_deciphered",
       .fixture = two_sata,
       .args = {"-c", "@fw"},
       .image = 300,
       .code = 1,
       .err = {"Could not decrypt @fw\n"},
       .untouched = {"/dev/sg1", "/dev/sg2"},
       .never = {"Scanning"}});
  add({.name = "rules_file_syntax_error",
       .fixture = two_sata,
       .args = {"-c", "@cfs"},
       .rules = "KV2000*;KV0102*;@fw\n",
       .code = 1,
       .err = {"Syntax error in @cfs\n"},
       .untouched = {"/dev/sg1", "/dev/sg2"},
       .never = {"Scanning"}});
  // Every code the container reader gives for a damaged file:
  // tests/cfs/container_test.cpp and tests/hardening/bitflip_test.cpp.

  // ---- looking the drive up ---------------------------------------------
  add({.name = "lookup_no_rule_applies",
       .fixture = sim_fixture({sata}),
       .args = {"-c", "@cfs"},
       .rules = "KV2000*;;@fw;KV010204\n",
       .code = 4,
       .out = {"Scanning @cfs\n"},
       .err = {"/dev/sg1 [KV010203] does not match any entries in @cfs\n"},
       .never = {"Flashing"}});
  // The message shows the INQUIRY product, libata's first 16 characters of
  // the model.
  add({.name = "lookup_model_matches_no_rule",
       .fixture = sim_fixture({sata}),
       .args = {"-c", "@cfs"},
       .rules = "ST*;KV0102*;@fw;KV010204\n",
       .code = 6,
       .out = {"Scanning @cfs\n"},
       .err = {"/dev/sg1 MN [KV2000 SIMULATED] does not match any entries in @cfs\n"},
       .never = {"Flashing"}});
  add({.name = "lookup_revision_matches_no_rule",
       .fixture = sim_fixture({sata}),
       .args = {"-c", "@cfs"},
       .rules = "KV2000*;XX*;@fw;KV010204\n",
       .code = 7,
       .out = {"Scanning @cfs\n"},
       .err = {"/dev/sg1 FW [KV010203] does not match any entries in @cfs\n"},
       .never = {"Flashing"}});
  add({.name = "lookup_firmware_up_to_date",
       .fixture = sim_fixture({sata}),
       .args = {"-c", "@cfs"},
       .rules = "KV2000*;KV010202;@fw;KV0102*\n",
       .code = 5,
       .out = {"Scanning @cfs\n"},
       .err = {"/dev/sg1 [KV010203] firmware is up to date\n"},
       .never = {"Flashing"}});
  add({.name = "lookup_report_only",
       .fixture = sim_fixture({sata}),
       .args = {"-k", "@cfs"},
       .image = ATA_IMAGE,
       .rules = RULE_FOR_SATA,
       .out = {"Scanning @cfs\n", "/dev/sg1 needs update FW file ::@fw::\n"},
       .never = {"Flashing"}});
  // Every code the lookup gives for a rule text: tests/cfs/rules_test.cpp.
  return rows;
}

nlohmann::json sweep_row_json(const sweep_row& r) {
  return {{"name", r.name},
          {"fixture", r.fixture},
          {"args", r.args},
          {"image", r.image},
          {"rules", r.rules},
          {"input", r.input},
          {"code", r.code},
          {"out", r.out},
          {"err", r.err},
          {"never", r.never},
          {"untouched", r.untouched},
          {"never_sent", r.never_sent},
          {"never_sent_to", r.never_sent_to}};
}
