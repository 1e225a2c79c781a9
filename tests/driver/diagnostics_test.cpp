// The diagnostics: --trace on every kind of run (the same commands are sent,
// the same text printed, and one trace line per command tells what the
// simulated drive received and answered), and --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "expected_text.h"
#include "fleet_support.h"

namespace {

using namespace fleet;

// An ATAPI DVD drive behind libata: the run must not send it ATA
// PASS-THROUGH, with --trace as without.
json dvd_drive(const std::string& path) {
  return {{"path", path}, {"kind", "atapi"}};
}

// The machine of every case: a SAS drive, a SATA drive, a DVD drive.
json machine(const json& sas_patch = json::object(), const json& sata_patch = json::object()) {
  return sim_fixture({with(sas_drive("/dev/sg0", kSas), sas_patch),
                      with(sata_drive("/dev/sg1", kSata), sata_patch), dvd_drive("/dev/sg2")});
}

struct trace_case {
  const char* name;
  json fixture;
  std::vector<std::string> args;  // "SCSI" and "ATA" stand for the images' paths
  // A run made first, in the same drive state, without and with --trace
  // alike (an activation needs a deferred download before it).
  std::vector<std::string> before;
};

void PrintTo(const trace_case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::string> with_images(std::vector<std::string> args) {
  for (std::string& a : args) {
    if (a == "SCSI") a = write_temp_file("scsi.bin", kScsiImage);
    if (a == "ATA") a = write_temp_file("ata.bin", kAtaImage);
  }
  return args;
}

// What went to the drives, as their command log has it.
std::vector<std::string> sent(const ucp_run& r) {
  std::vector<std::string> out;
  for (const sim_command& c : r.log) {
    if (c.event != "sg_io") continue;
    out.push_back(c.dev + " | " + c.cdb_hex + " | " + c.dir + " | " + std::to_string(c.len) +
                  " | " + c.data_crc32);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string hex2(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

// The trace line a command of the log must have, apart from its time: the
// device, the CDB, direction and length, and the answer the simulator gave.
std::string expected_trace(const sim_command& c) {
  std::string dir = c.dir;
  for (char& ch : dir) {
    if (ch == '_') ch = '-';
  }
  std::string line = "trace: " + c.dev + " cdb " + c.cdb_hex + "; " + dir + " " +
                     std::to_string(c.len) + " bytes; <ms>";
  const json& raw = c.raw;
  if (raw.value("result", 0) != 0) {
    return line + "; SG_IO failed: " + std::strerror(raw.value("errno", 0));
  }
  line += "; status " + hex2(raw.value("status", 0u)) + " host " +
          hex2(raw.value("host_status", 0u)) + " driver " + hex2(raw.value("driver_status", 0u)) +
          " resid " + std::to_string(raw.value("resid", 0));
  const std::string sense = raw.value("sense", "");
  if (!sense.empty()) line += "; sense " + sense + ":";
  return line;
}

// The trace line with its time replaced, cut after the sense bytes (the
// decoding that follows is send_io's, tested with its answers).
std::string comparable(const std::string& line) {
  std::string out = line;
  const std::size_t bytes = out.find(" bytes; ");
  const std::size_t ms = out.find(" ms", bytes);
  if (bytes != std::string::npos && ms != std::string::npos) {
    out.replace(bytes + 8, ms + 3 - (bytes + 8), "<ms>");
  }
  const std::size_t sense = out.find("; sense ");
  const std::size_t colon = sense == std::string::npos ? sense : out.find(':', sense);
  if (colon != std::string::npos) out.erase(colon + 1);
  return out;
}

class TraceCases : public ::testing::TestWithParam<trace_case> {};

// The same run with and without --trace: the drives get the same commands,
// the standard output and exit status are the same, and standard error is
// the same but for one trace line per command, in the order sent, each
// naming what the drive received and answered.
TEST_P(TraceCases, SameCommandsAndTextOneLinePerCommand) {
  const trace_case& c = GetParam();
  std::vector<std::uint8_t> cfs;
  ASSERT_EQ(cfs_pack("KV-ST2000*;CC43;ata.bin;CC44\n", 5, cfs), 0);
  write_temp_file("rules.cfs", cfs);
  const std::vector<std::string> args = with_images(c.args);
  std::vector<std::string> traced_args = args;
  traced_args.insert(traced_args.begin(), "--trace");

  ucp_run runs[2];
  for (int traced = 0; traced < 2; ++traced) {
    const scratch_dir state;
    run_options opts;
    opts.state_dir = state.path.string();
    if (!c.before.empty()) {
      const ucp_run before = run_ucodepush(c.fixture, with_images(c.before), opts);
      ASSERT_EQ(before.code, 0) << before.out << before.err;
    }
    runs[traced] = run_ucodepush(c.fixture, traced == 1 ? traced_args : args, opts);
  }
  const ucp_run& plain = runs[0];
  const ucp_run& traced = runs[1];

  EXPECT_EQ(normalise_banner(traced.out), normalise_banner(plain.out));
  EXPECT_EQ(traced.code, plain.code);
  EXPECT_EQ(sent(traced), sent(plain));

  std::vector<std::string> trace_lines, other_lines;
  for (const std::string& line : lines_of(traced.err)) {
    (line.rfind("trace: ", 0) == 0 ? trace_lines : other_lines).push_back(line);
  }
  EXPECT_EQ(other_lines, lines_of(plain.err));
  std::vector<std::string> want;
  for (const sim_command& cmd : traced.log) {
    if (cmd.event == "sg_io") want.push_back(expected_trace(cmd));
  }
  std::vector<std::string> got;
  for (const std::string& line : trace_lines) got.push_back(comparable(line));
  EXPECT_EQ(got, want);
  EXPECT_FALSE(want.empty() && c.args.back() != "/dev/sg9") << "the case sends nothing";
}

const std::vector<std::string> kSas = {"-d", "/dev/sg0"};

INSTANTIATE_TEST_SUITE_P(
    EveryRunKind, TraceCases,
    ::testing::Values(
        trace_case{"ident_listing", machine(), {"-i"}, {}},
        trace_case{"enump_listing_trusted", machine(), {"--enump", "--tmc", "7311", "-t"}, {}},
        trace_case{"direct_scsi", machine(), {"-f", "SCSI", "-d", "/dev/sg0"}, {}},
        trace_case{"direct_ata_whole_image", machine(), {"-u", "-f", "ATA", "-d", "/dev/sg1"}, {}},
        trace_case{"model", machine(), {"-m", "KV-ST2000DM001", "-f", "ATA"}, {}},
        trace_case{"rules", machine(), {"-c", "rules.cfs"}, {}},
        trace_case{"rules_report_only", machine(), {"-k", "rules.cfs"}, {}},
        trace_case{"rules_dry_run", machine(), {"-c", "rules.cfs", "--dry-run"}, {}},
        trace_case{"forced_pass_through_refused_for_dvd",
                   machine(),
                   {"-p", "-f", "ATA", "-d", "/dev/sg2"},
                   {}},
        trace_case{"defer", machine(), {"--defer", "-f", "SCSI", "-d", "/dev/sg0"}, {}},
        trace_case{"activate",
                   machine(),
                   {"--activate", "-d", "/dev/sg0", "-d", "/dev/sg1"},
                   {"--defer", "-f", "SCSI", "-d", "/dev/sg0"}},
        trace_case{"download_refused_with_sense",
                   machine({{"accept", json::array()}}),
                   {"-f", "SCSI", "-d", "/dev/sg0"},
                   {}},
        trace_case{"ata_abort_registers",
                   machine(json::object(), {{"abort_download", true}}),
                   {"-f", "ATA", "-d", "/dev/sg1"},
                   {}},
        trace_case{
            "transport_failure",
            machine(json::object(), {{"faults", {{{"opcode", "0xa1"}, {"host_status", "0x03"}}}}}),
            {"-i", "-d", "/dev/sg1"},
            {}},
        trace_case{"sg_io_fails",
                   machine({{"faults", {{{"opcode", "0x3b"}, {"ioctl_errno", "EIO"}}}}}),
                   {"-f", "SCSI", "-d", "/dev/sg0"},
                   {}},
        trace_case{"device_missing", machine(), {"-i", "-d", "/dev/sg9"}, {}}),
    [](const ::testing::TestParamInfo<trace_case>& i) { return std::string(i.param.name); });

// A trace line with sense data decodes it: key, ASC and ASCQ, and the ATA
// registers when the answer carries them.
TEST(Trace, DecodesSenseAndAtaRegisters) {
  const std::string fw = write_temp_file("ata.bin", kAtaImage);
  const ucp_run r = run_ucodepush(machine(json::object(), {{"abort_download", true}}),
                                  {"--trace", "-f", fw, "-d", "/dev/sg1"});
  EXPECT_EQ(r.code, 2);
  // The abort of the first DOWNLOAD MICROCODE transfer: ABRT in ERROR,
  // ERR in STATUS, as SAT's ATA Status Return descriptor or fixed form holds them.
  bool seen = false;
  for (const std::string& line : lines_of(r.err)) {
    if (line.rfind("trace: /dev/sg1 cdb a1 0a 26 03", 0) != 0) continue;
    seen = true;
    EXPECT_NE(line.find(": key 0x"), std::string::npos) << line;
    EXPECT_NE(line.find("; ata error 0x04 status 0x51"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen) << r.err;
}

// --version prints the version the banner shows, and nothing else.
TEST(Version, LineMatchesTheBanner) {
  const json none = sim_fixture({});
  const ucp_run banner = run_ucodepush(none, {"-v"});
  const std::string key = " Utility v";
  const std::size_t at = banner.out.find(key);
  ASSERT_NE(at, std::string::npos) << banner.out;
  const std::size_t end = banner.out.find(' ', at + key.size());
  const std::string version = banner.out.substr(at + key.size(), end - at - key.size());
  const ucp_run r = run_ucodepush(none, {"--version"});
  EXPECT_EQ(r.out, "ucodepush " + version + "\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
