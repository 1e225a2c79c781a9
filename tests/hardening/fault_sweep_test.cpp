// The fault sweep: every failure the program handles, from opening a drive
// to verifying its new firmware, in one table (fault_sweep_rows.cpp). Each row runs the program
// under the drive simulator with that one failure injected and checks its
// messages, the stream each goes to and the exit code. Failures the program
// itself never provokes (buffers it never passes, plans no file here
// reaches) are named in comments with the tests of their layer.
//
// On every run row the sweep also checks what must hold whatever failed:
// every drive handle opened was closed, drives after a run-ending failure
// were never opened, and standard output ends with the final newline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "fault_sweep_rows.h"
#include "support/harness.h"

// Test names already say which row ran; print only that on a failure (found
// by argument-dependent lookup, beside sweep_row).
void PrintTo(const sweep_row& c, std::ostream* os) {
  *os << c.name;
}

namespace {

using nlohmann::json;

// A regular file whose size says more than it holds: a sysfs attribute.
std::string short_read_file() {
  // Sysfs gives an attribute the size of one page whatever it holds, while these hold a short
  // text. Several paths are tried in turn because a system need not have each of them.
  for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                        "/sys/kernel/uevent_seqnum", "/sys/power/state"}) {
    // With an error code the filesystem calls do not throw: a missing path is simply not a regular
    // file, and a failed file_size returns the largest value, which cannot equal 4096.
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && std::filesystem::file_size(p, ec) == 4096) {
      return p;
    }
  }
  // An empty string means that no candidate fits; the caller must test for it before using the
  // result as a path.
  return "";
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. In RULE_FOR_SATA "@fw" is at offset 16; with "/t/fw.lod" put there, the next
// search starts at 25. `from` must not be empty, or the loop would find a match at each step and
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Checks that each text appears in `where`, in order, and never in `other`.
void expect_in_order(const std::string& where, const std::string& other,
                     const std::vector<std::string>& texts, const char* stream) {
  // The start of the next search. It moves past each match, so a text listed twice must really
  // occur twice.
  std::size_t from = 0;
  for (const std::string& t : texts) {
    const std::size_t at = where.find(t, from);
    EXPECT_NE(at, std::string::npos)
        << "missing on " << stream << " (in this order): \"" << t << "\"\n--- " << stream << ":\n"
        << where;
    // After a miss the position stays where it was, so the texts that follow are still looked for
    // and each missing one is reported by itself.
    if (at != std::string::npos) from = at + t.size();
    // The other stream is searched from its beginning, without regard to order, so a text must be
    // absent from it altogether.
    EXPECT_EQ(other.find(t), std::string::npos) << "\"" << t << "\" on the wrong stream";
  }
}

class FaultSweep : public testing::TestWithParam<sweep_row> {};

TEST_P(FaultSweep, MessageStreamAndExitCode) {
  const sweep_row& row = GetParam();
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
  opts.stdin_text = row.input;
  const ucp_run r = run_ucodepush(row.fixture, args, opts);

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
    // No row may blank a CD or DVD drive.
    EXPECT_NE(c.event, "blank") << c.raw.dump();
    if (c.event == "sg_io") {
      const auto starts = [&c](const std::string& prefix) {
        return c.cdb_hex.rfind(prefix, 0) == 0;
      };
      for (const std::string& p : row.never_sent) EXPECT_FALSE(starts(p)) << c.raw.dump();
      if (c.dev == row.never_sent_to.first) {
        for (const std::string& p : row.never_sent_to.second)
          EXPECT_FALSE(starts(p)) << c.raw.dump();
      }
    }
    if (c.event == "open" && c.raw.value("result", -1) >= 0) ++open_handles[c.dev];
    if (c.event == "close") --open_handles[c.dev];
    for (const std::string& d : row.untouched) {
      EXPECT_NE(c.dev, d) << d << " was reached after the run should have ended: " << c.raw.dump();
    }
  }
  for (const auto& [dev, n] : open_handles) EXPECT_EQ(n, 0) << dev << " left open";
}

// The row's name ends the test name, so one failure can be run alone with a filter such as
// Rows/FaultSweep.MessageStreamAndExitCode/verify_succeeds.
INSTANTIATE_TEST_SUITE_P(Rows, FaultSweep, testing::ValuesIn(sweep_rows()),
                         [](const testing::TestParamInfo<sweep_row>& i) { return i.param.name; });

}  // namespace
