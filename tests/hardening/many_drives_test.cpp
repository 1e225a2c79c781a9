// A machine with 256 simulated drives of mixed kinds, found by the scan of
// /dev, run in listing, model and rules-file modes: every drive is handled,
// no drive handle outlives its drive, and the exit code is right. Built
// without sanitizers, the same runs go through valgrind's memcheck as well:
// no invalid access, no leak, and no descriptor open at exit that was not
// open at start.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

constexpr int DRIVES = 256;
constexpr std::size_t IMAGE = 3 * 32768 + 1024;  // whole 512-byte blocks

// What drive i is: eight kinds in turn.
enum drive_kind_of {
  SAS_OTHER,     // SCSI, a model without KV
  SAS_KV,        // SCSI, a KV model (no full identity: never looked up)
  BRIDGED_KV,    // ATA behind a bridge that reports its own vendor
  SATA_TRUSTED,  // SATA KV2000 FLEET at KV010203, Trusted Computing
  SATA_OLD,      // SATA KV2000 FLEET at KV010203
  SATA_OLD_2,    // the same again
  SATA_CURRENT,  // SATA KV2000 FLEET already at KV010204
  FAILING,       // fails to open (i % 16 == 7) or to answer INQUIRY
};

drive_kind_of kind_of(int i) {
  return static_cast<drive_kind_of>(i % 8);
}

std::string dev(int i) {
  return "/dev/sg" + std::to_string(i);
}

json drive(int i) {
  const std::string path = dev(i);
  const std::string n = std::to_string(i);
  switch (kind_of(i)) {
    case SAS_OTHER:
    case SAS_KV:
      return sas_drive(path, {.vendor = "ACME",
                              .product = kind_of(i) == SAS_KV ? "KV4000-SAS" : "ST4000NM",
                              .revision = "A001",
                              .serial = "ZA" + n});
    case BRIDGED_KV:
      return bridged_drive(path, "BR" + n,
                           {.model = "KV3000-LT", .serial = "S3" + n, .firmware = "KF02"});
    case FAILING: {
      json d = sim_scsi_drive(path);
      if (i % 16 == 7) {
        d["open_errno"] = "EACCES";
      } else {
        d["faults"] = json::array({{{"opcode", "0x12"}, {"ioctl_errno", "EIO"}}});
      }
      return d;
    }
    default:
      return sata_drive(path, {.model = "KV2000 FLEET",
                               .serial = "S2" + n,
                               .firmware = kind_of(i) == SATA_CURRENT ? "KV010204" : "KV010203",
                               .trusted = kind_of(i) == SATA_TRUSTED,
                               .image = any_image(IMAGE, "KV010204")});
  }
}

json machine() {
  std::vector<json> drives;
  drives.reserve(DRIVES);
  for (int i = 0; i < DRIVES; ++i) drives.push_back(drive(i));
  return sim_fixture(drives);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct mode_case {
  const char* name;
  std::vector<std::string> args;  // "@fw", "@cfs" as in the files below
  int code;
  // Lines expected once per drive of a kind, each with the drive's path.
  std::map<std::string, std::vector<drive_kind_of>> per_drive;
};

// Test names already say which row ran; print only that on a failure.
void PrintTo(const mode_case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<mode_case> modes() {
  const std::vector<drive_kind_of> sata = {SATA_TRUSTED, SATA_OLD, SATA_OLD_2, SATA_CURRENT};
  return {
      // -t counts only KV drives with the Trusted Computing bit: 32 of them.
      {"listing",
       {"-i", "-t"},
       64 + DRIVES / 8,
       {{" MN: ST4000NM ", {SAS_OTHER}},
        {" MN: KV4000-SAS ", {SAS_KV}},
        {" MN: SATBRIDGE-X ", {BRIDGED_KV}},
        {" MN: KV2000 FLEET ", sata}}},
      {"model",
       {"-m", "kv2000 fleet", "-f", "@fw"},
       0,
       {{"Microcode Download to @dev SUCCESSFUL\n", sata},
        {"@dev: \"ST4000NM\" No model number match; skipping\n", {SAS_OTHER}},
        {"@dev: \"KV4000-SAS\" No model number match; skipping\n", {SAS_KV}},
        {"@dev: \"KV3000-LT\" No model number match; skipping\n", {BRIDGED_KV}}}},
      {"rules_file",
       {"-c", "@cfs"},
       0,
       {{"Microcode Download to @dev SUCCESSFUL & verified\n",
         {SATA_TRUSTED, SATA_OLD, SATA_OLD_2}},
        {"@dev [KV010204] firmware is up to date\n", {SATA_CURRENT}},
        {"@dev MN [SATBRIDGE-X] does not match any entries in @cfs\n", {BRIDGED_KV}}}},
  };
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct prepared {
  std::vector<std::string> args;
  std::map<std::string, std::string> subst;
};

prepared prepare(const mode_case& m) {
  prepared p;
  p.subst["@fw"] = write_temp_file("fleet.lod", test_image(IMAGE, 3));
  std::vector<std::uint8_t> cfs;
  const std::string rules = "KV2000*;KV0102*;" + p.subst["@fw"] + ";KV010204\n";
  EXPECT_EQ(cfs_pack(rules, cfs_default_pad(rules.size()), cfs), 0);
  p.subst["@cfs"] = write_temp_file("fleet.cfs", cfs);
  for (std::string a : m.args) {
    for (const auto& [from, to] : p.subst) a = replace_all(a, from, to);
    p.args.push_back(a);
  }
  return p;
}

// What must hold after any of the runs, whatever program ran it.
void check_run(const mode_case& m, const prepared& p, const ucp_run& r) {
  EXPECT_EQ(r.code, m.code) << r.err;
  for (const auto& [pattern, kinds] : m.per_drive) {
    std::string line = pattern;
    for (const auto& [from, to] : p.subst) line = replace_all(line, from, to);
    for (int i = 0; i < DRIVES; ++i) {
      bool wanted = false;
      for (drive_kind_of k : kinds) wanted = wanted || kind_of(i) == k;
      const std::string l = replace_all(line, "@dev", dev(i));
      const std::string where = l.find("/dev/") == std::string::npos ? dev(i) + l : l;
      const std::size_t n = occurrences(r.out + r.err, where);
      EXPECT_EQ(n, wanted ? 1u : 0u) << "\"" << where << "\"";
    }
  }
  // The failing drives: their message, and the run goes on past them.
  for (int i = 7; i < DRIVES; i += 8) {
    const std::string msg = i % 16 == 7 ? "Error: Could not open handle to " + dev(i) + "\n"
                                        : "Sending INQUIRY command to " + dev(i) + " Failed\n";
    EXPECT_EQ(occurrences(r.out, msg), 1u) << msg;
  }
  // One drive open at a time, each closed before the next is opened, none
  // left open at exit.
  int open_now = 0;
  int opened = 0;
  for (const sim_command& c : r.log) {
    if (c.event == "open" && c.raw.value("result", -1) >= 0) {
      ++open_now;
      ++opened;
    }
    if (c.event == "close") --open_now;
    EXPECT_LE(open_now, 1) << c.raw.dump();
  }
  EXPECT_EQ(open_now, 0);
  EXPECT_EQ(opened, DRIVES - DRIVES / 16);  // all but the ones that cannot be opened
}

class ManyDrives : public testing::TestWithParam<mode_case> {};

TEST_P(ManyDrives, EveryDriveHandledNoHandleLeftOpen) {
  const mode_case& m = GetParam();
  const prepared p = prepare(m);
  const ucp_run r = run_ucodepush(machine(), p.args);
  check_run(m, p, r);
}

#if !UCP_SANITIZED
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same runs under memcheck. Its report goes to a file of its own, so
// the program's output is checked as above.
TEST_P(ManyDrives, MemcheckFindsNoErrorLeakOrOpenDescriptor) {
  const mode_case& m = GetParam();
  const prepared p = prepare(m);
  const std::string report = temp_dir() + "/memcheck.txt";
  std::vector<std::string> args = {"--tool=memcheck",
                                   "--error-exitcode=99",
                                   "--leak-check=full",
                                   "--errors-for-leak-kinds=definite,indirect,possible",
                                   "--show-leak-kinds=definite,indirect,possible",
                                   "--track-fds=yes",
                                   "--log-file=" + report,
                                   ucodepush_path()};
  args.insert(args.end(), p.args.begin(), p.args.end());
  run_options opts;
  opts.program = UCP_VALGRIND;
  opts.timeout_seconds = 600;
  const ucp_run r = run_ucodepush(machine(), args, opts);
  const std::string vg = read_text(report);
  ASSERT_FALSE(vg.empty()) << "valgrind wrote no report; stderr:\n" << r.err;
  check_run(m, p, r);
  EXPECT_NE(vg.find("ERROR SUMMARY: 0 errors"), std::string::npos) << vg;
  EXPECT_NE(vg.find("definitely lost: 0 bytes"), std::string::npos) << vg;
  EXPECT_NE(vg.find("indirectly lost: 0 bytes"), std::string::npos) << vg;
  EXPECT_NE(vg.find("possibly lost: 0 bytes"), std::string::npos) << vg;
  // Every descriptor open at exit besides the standard three came from the
  // test that started the program.
  const std::regex fd_line(R"(Open file descriptor (\d+):[^\n]*\n==\d+==\s+(.*))");
  for (auto it = std::sregex_iterator(vg.begin(), vg.end(), fd_line); it != std::sregex_iterator();
       ++it) {
    const int fd = std::stoi((*it)[1]);
    if (fd <= 2) continue;
    EXPECT_EQ((*it)[2].str(), "<inherited from parent>") << "descriptor " << fd << " left open";
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Modes, ManyDrives, testing::ValuesIn(modes()),
                         [](const testing::TestParamInfo<mode_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
