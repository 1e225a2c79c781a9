// The simulator against independent peers: sg3_utils tools run under
// LD_PRELOAD through the harness. When tools written for real drives read
// the simulated ones correctly, the model is credible.
#include <gtest/gtest.h>

#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

// An empty directory gives an empty string and not "/sg_inq", so each test can check for the
// missing package before it runs anything.
std::string tool(const char* name) {
  const std::string dir = UCSIM_TEST_SG3_DIR;
  return dir.empty() ? std::string() : dir + "/" + name;
}

// Handing in the state_dir of an earlier run lets the next tool meet the drives as that run left
// them.
run_options with_tool(const char* name, const std::string& state_dir = {}) {
  run_options o;
  o.program = tool(name);
  o.state_dir = state_dir;
  return o;
}

// sg0 is written without "kind", which the simulator takes for a SCSI
// drive.
json fixture() {
  // The accept entry ties the update together: an image of this size and checksum is taken, and
  // the drive then reports revision A002 in place of A001.
  return sim_fixture(
      {{{"path", "/dev/sg0"},
        {"inquiry", {{"vendor", "ACME"}, {"product", "KV4000-SAS"}, {"revision", "A001"}}},
        {"serial", "ZA1B2C3D"},
        {"accept",
         {{{"size", 100000},
           {"crc32", crc32_hex(test_image(100000))},
           {"new_inquiry_revision", "A002"}}}}},
       sata_drive(
           "/dev/sg1",
           {.model = "KV2000 SIMULATED SATA", .serial = "S1234567", .firmware = "KV010203"})});
}

// The tool's own text is checked, so the inquiry data has to make sense to a decoder that knows
// nothing of the simulator.
TEST(Peer, SgInqReadsStandardDataAndSerialPage) {
  ASSERT_FALSE(tool("sg_inq").empty()) << "sg3-utils not found at configure time";
  const json fx = fixture();
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // The SATA rows show how ATA strings are fitted into the shorter SCSI fields. The product field
  // holds 16 characters, so "KV2000 SIMULATED SATA" loses its last word, and the revision is the
  // last four characters of the firmware KV010203.
  const row rows[] = {
      {{"/dev/sg0"},
       {"Vendor identification: ACME", "Product identification: KV4000-SAS",
        "Product revision level: A001", "Unit serial number: ZA1B2C3D", "version=0x07  [SPC-5]"}},
      {{"--page=0x80", "/dev/sg0"}, {"Unit serial number: ZA1B2C3D"}},
      {{"/dev/sg1"},
       {"Vendor identification: ATA", "Product identification: KV2000 SIMULATED",
        "Product revision level: 0203", "Unit serial number: S1234567"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front());
    // The options replace the program, so this runs sg_inq and not ucodepush.
    const ucp_run run = run_ucodepush(fx, r.args, with_tool("sg_inq"));
    EXPECT_EQ(run.code, 0) << run.err;
    for (const auto& l : r.lines)
      EXPECT_NE(run.out.find(l), std::string::npos) << l << "\n" << run.out;
    // The device is the last argument in every row. Logged commands for it prove that the answers
    // came from the simulator.
    EXPECT_FALSE(run.commands(r.args.back()).empty());
  }
}

TEST(Peer, SgSatIdentifyThroughBothPassThroughForms) {
  ASSERT_FALSE(tool("sg_sat_identify").empty()) << "sg3-utils not found at configure time";
  for (const char* len : {"--len=16", "--len=12"}) {
    SCOPED_TRACE(len);
    const ucp_run run =
        run_ucodepush(fixture(), {len, "--raw", "/dev/sg1"}, with_tool("sg_sat_identify"));
    EXPECT_EQ(run.code, 0) << run.err;
    // The raw output is one 512-byte sector. The loop below indexes into it, so a wrong size must
    // stop the test.
    ASSERT_EQ(run.out.size(), 512u);
    // Model number, words 27-46, ATA string rule.
    std::string model;
    // Word 27 starts at byte 54 and word 46 ends at byte 93. Each word holds two characters in
    // swapped order, so the odd byte is taken first.
    for (std::size_t k = 54; k < 94; k += 2) {
      model.push_back(run.out[k + 1]);
      model.push_back(run.out[k]);
    }
    // The field is 40 characters wide and the name takes 21, so the rest is left out of the
    // comparison.
    EXPECT_EQ(model.substr(0, 21), "KV2000 SIMULATED SATA");
    const auto cmds = run.commands("/dev/sg1");
    ASSERT_EQ(cmds.size(), 1u);
    // 0x85 is the 16-byte ATA PASS-THROUGH command and 0xA1 the 12-byte one.
    EXPECT_EQ(cmds[0].cdb[0], std::string(len) == "--len=16" ? 0x85 : 0xA1);
  }
  // With CK_COND the tool decodes the ATA Status Return descriptor.
  const ucp_run ck = run_ucodepush(fixture(), {"--ck_cond", "-vv", "--len=12", "/dev/sg1"},
                                   with_tool("sg_sat_identify"));
  // CK_COND makes the drive return sense data even when the command worked, and the tool must
  // still count that as a success.
  EXPECT_EQ(ck.code, 0);
  EXPECT_NE(ck.err.find("ATA Status Return"), std::string::npos) << ck.err;
  EXPECT_NE(ck.err.find("status=0x50"), std::string::npos) << ck.err;
}

TEST(Peer, SgWriteBufferDownloadPersistsIntoTheNextRun) {
  ASSERT_FALSE(tool("sg_write_buffer").empty()) << "sg3-utils not found at configure time";
  const json fx = fixture();
  const auto image = test_image(100000);
  const std::string file = write_temp_file("fw/image.bin", image);
  const ucp_run flash = run_ucodepush(fx, {"--mode=7", "--bpw=32768", "--in=" + file, "/dev/sg0"},
                                      with_tool("sg_write_buffer"));
  EXPECT_EQ(flash.code, 0) << flash.err;
  const auto cmds = flash.commands("/dev/sg0");
  // 100000 bytes in pieces of 32768 make three full pieces and a rest of 1696.
  ASSERT_EQ(cmds.size(), 4u);
  // The last piece starts at 3 * 32768 = 98304, which is 01 80 00, and its length 1696 is 00 06
  // a0.
  EXPECT_EQ(cmds[3].cdb_hex, "3b 07 00 01 80 00 00 06 a0 00");
  EXPECT_EQ(cmds[3].dir, "to_dev");
  EXPECT_EQ(flash.received("/dev/sg0"), image);

  // Second run, same drive state: the new revision, then the attention.
  const ucp_run inq = run_ucodepush(fx, {"/dev/sg0"}, with_tool("sg_inq", flash.state_dir));
  // INQUIRY neither reports nor clears a pending unit attention, so this run leaves it for the
  // next one.
  EXPECT_NE(inq.out.find("Product revision level: A002"), std::string::npos) << inq.out;
  const ucp_run turs = run_ucodepush(fx, {"/dev/sg0"}, with_tool("sg_turs", flash.state_dir));
  EXPECT_NE(turs.code, 0);
  // The first letter is left out so that the match does not depend on its case.
  EXPECT_NE((turs.out + turs.err).find("icrocode"), std::string::npos) << turs.out << turs.err;
  const ucp_run turs2 = run_ucodepush(fx, {"/dev/sg0"}, with_tool("sg_turs", flash.state_dir));
  // The attention is reported once. The run before used it up, and that change has to be in the
  // state directory for this one to succeed.
  EXPECT_EQ(turs2.code, 0) << turs2.out << turs2.err;
}

TEST(Peer, HarnessRunsTheBuiltProgramUnderTheSimulator) {
  ASSERT_FALSE(ucodepush_path().empty()) << "the ucodepush target does not exist";
  // No options are given, so the harness picks its default program.
  const ucp_run r = run_ucodepush(fixture(), {"-i"});
  EXPECT_EQ(r.argv0, ucodepush_path());
  EXPECT_LT(r.code, 126) << r.err;  // it ran (126/127: could not start)
  ASSERT_FALSE(r.log.empty()) << "the simulator was not preloaded";
  EXPECT_EQ(r.log.front().event, "scandir");
  const auto cdbs = r.cdbs("/dev/sg0");
  ASSERT_FALSE(cdbs.empty());
  // The first command to the drive is a standard INQUIRY with room for 0x60, that is 96, bytes.
  EXPECT_EQ(cdbs.front(), "12 00 00 00 60 00");
  EXPECT_NE(r.out.find("/dev/sg1"), std::string::npos) << r.out;
}

TEST(Peer, HarnessCapturesOutputsExitCodeAndSignals) {
  run_options o;
  o.program = "/bin/sh";
  const ucp_run r = run_ucodepush(fixture(), {"-c", "printf out; printf err >&2; exit 3"}, o);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.argv0, "/bin/sh");
  const ucp_run big = run_ucodepush(
      fixture(), {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; kill -9 $$"}, o);
  // 300000 bytes are more than a Linux pipe holds by default. The shell fills one stream after the
  // other, so a harness that waited for the end of one before reading the other could hang.
  EXPECT_EQ(big.out.size(), 300000u);  // both pipes drained, no deadlock
  EXPECT_EQ(big.err.size(), 300000u);
  // A death by signal is reported the way a shell does it, as 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(big.code, 128 + 9);
  // One variable is new and the other is normally inherited, so the output shows both that a value
  // can be added and that it can be replaced.
  o.extra_env = {"UCP_PEER_X=42", "HOME=/nonexistent-home"};
  o.stdin_text = "from stdin";
  const ucp_run env = run_ucodepush(fixture(), {"-c", "cat; printf \" $UCP_PEER_X $HOME\""}, o);
  EXPECT_EQ(env.out, "from stdin 42 /nonexistent-home");
  const ucp_run vars = run_ucodepush(
      fixture(),
      {"-c",
       "test -f \"$UCSIM_FIXTURE\" && test -d \"$UCSIM_STATE_DIR\" && test -n \"$UCSIM_LOG\""},
      o);
  // The tests are joined by &&, so zero means that the fixture file, the state directory and the
  // log setting all reached the program.
  EXPECT_EQ(vars.code, 0);
}

// A device's command list is compared whole: equal lists pass; otherwise the
// failure names the first command that differs, or what is missing or left
// over at the end. Commands of other devices and other events do not count.
TEST(Peer, HarnessComparesAWholeCommandList) {
  ucp_run r;
  // Two commands for sg0 with an open before them and a command for sg1 between them. If either
  // were counted, the positions in the messages below would shift.
  r.log = parse_sim_log(R"({"event": "open", "dev": "/dev/sg0"})"
                        "\n"
                        R"({"event": "sg_io", "dev": "/dev/sg0", "cdb": "12 00 00 00 60 00"})"
                        "\n"
                        R"({"event": "sg_io", "dev": "/dev/sg1", "cdb": "00 00 00 00 00 00"})"
                        "\n"
                        R"({"event": "sg_io", "dev": "/dev/sg0", "cdb": "12 01 80 00 60 00"})"
                        "\n");
  const std::string inquiry = "12 00 00 00 60 00";
  const std::string serial = "12 01 80 00 60 00";
  struct row {
    const char* name;
    std::vector<std::string> expected;
    std::string message;  // empty: the lists are equal
  };
  // Positions count from zero within the device's own commands, so the second one is "command 1".
  const row rows[] = {
      {"equal", {inquiry, serial}, ""},
      {"differs",
       {inquiry, "12 01 83 00 60 00"},
       "/dev/sg0: command 1 differs: expected \"12 01 83 00 60 00\", sent \"12 01 80 00 60 00\""},
      {"missing",
       {inquiry, serial, "00 00 00 00 00 00"},
       "/dev/sg0: 1 command(s) missing after the 2 sent, from command 2: \"00 00 00 00 00 00\""},
      {"left_over",
       {inquiry},
       "/dev/sg0: 1 command(s) left over after the 1 expected, from command 1: \"12 01 80 00 60 "
       "00\""},
      {"none_expected",
       {},
       "/dev/sg0: 2 command(s) left over after the 0 expected, from command 0: \"12 00 00 00 60 "
       "00\""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const ::testing::AssertionResult result = commands_are(r, "/dev/sg0", c.expected);
    EXPECT_EQ(static_cast<bool>(result), c.message.empty());
    if (!c.message.empty()) {
      // Every failure ends with the full list of what was sent, so the same tail is expected in
      // each failing row.
      EXPECT_EQ(std::string(result.message()),
                c.message + "\nsent:\n  0: " + inquiry + "\n  1: " + serial);
    }
  }
  EXPECT_TRUE(commands_are(r, "/dev/sg1", {"00 00 00 00 00 00"}));
  // A device without any line in the log equals an empty expectation.
  EXPECT_TRUE(commands_are(r, "/dev/sg2", {}));
  // The same comparison on bare lists: nothing sent against one expected command has to fail.
  EXPECT_FALSE(cdbs_are({}, {inquiry}));
}

}  // namespace
