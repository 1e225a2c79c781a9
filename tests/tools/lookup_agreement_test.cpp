// ucodepush-cfs lookup tells what ucodepush -k decides: random rules files
// and random drives, each drive looked up by both programs, ucodepush run
// under the drive simulator.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "support/drives.h"
#include "support/harness.h"

namespace {

using nlohmann::json;

// Characters of models, revisions and patterns: few, so that rules and
// drives meet often; '-' because revisions (and models) may begin with it.
constexpr std::string_view CHARS = "KV0129AB-.";

struct random_source {
  std::mt19937 rng;
  explicit random_source(unsigned seed) : rng(seed) {}
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }
  std::string word(std::size_t min_len, std::size_t max_len) {
    std::string s;
    const std::size_t len = min_len + below(max_len - min_len + 1);
    for (std::size_t i = 0; i < len; ++i) s += CHARS[below(CHARS.size())];
    return s;
  }
  // A pattern that is often close to one of the texts: the text itself, a
  // piece of it with '*' or '?' in places, or something else entirely.
  std::string pattern_near(const std::vector<std::string>& texts) {
    if (one_in(5)) return word(1, 6);
    const std::string& t = texts[below(texts.size())];
    std::string p;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::size_t r = below(10);
      if (r == 0) {
        p += '?';
      } else if (r == 1) {
        p += '*';
        i += below(3);
      } else {
        p += t[i];
      }
    }
    if (one_in(4)) p += '*';
    return p;
  }
};

struct drive {
  std::string path, model, fw;
};

// What ucodepush -k said about one drive: "" for nothing.
std::string said_about(const ucp_run& r, const std::string& path) {
  std::string found;
  for (const std::string* stream : {&r.out, &r.err}) {
    std::istringstream lines(*stream);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(path + " ", 0) == 0) found += line + "\n";
    }
  }
  return found;
}

// What ucodepush -k says about the drive, given lookup's answer.
std::string expected_line(const drive& d, const ucp_run& lookup) {
  const std::string p = d.path;
  switch (lookup.code) {
    case 0: {
      const std::string first = "firmware file: ";
      const std::size_t end = lookup.out.find('\n');
      return p + " needs update FW file ::" + lookup.out.substr(first.size(), end - first.size()) +
             "::\n";
    }
    case 4:
      return p + " [" + d.fw + "] does not match any entries in rules.cfs\n";
    case 5:
      return p + " [" + d.fw + "] firmware is up to date\n";
    case 6:
      return p + " MN [" + d.model + "] does not match any entries in rules.cfs\n";
    case 7:
      return p + " FW [" + d.fw + "] does not match any entries in rules.cfs\n";
    case 8:
      return "";
    default:
      return "lookup exit " + std::to_string(lookup.code) + ": " + lookup.err;
  }
}

}  // namespace

TEST(LookupAgreesWithTheProgram, RandomRulesAndDrives) {
  random_source rnd(20261218);
  const std::vector<std::uint8_t> image = test_image(512, 3);
  std::size_t outcomes[9] = {};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Drives: ATA behind libata, so that model and revision are the ones
    // the rules see and short enough for the messages to show whole.
    std::vector<drive> drives;
    json fixture_drives = json::array();
    std::vector<std::string> models, revisions;
    for (int n = 0; n < 5; ++n) {
      drive d;
      d.path = "/dev/sg" + std::to_string(n);
      d.model = rnd.one_in(6) ? rnd.word(2, 8) : "KV" + rnd.word(1, 8);
      d.fw = rnd.word(1, 4);
      fixture_drives.push_back(sata_drive(
          d.path, {.model = d.model, .serial = "S" + std::to_string(n), .firmware = d.fw}));
      models.push_back(d.model);
      revisions.push_back(d.fw);
      drives.push_back(d);
    }
    // Rules: patterns near the drives' texts, fields left out now and then,
    // comments, remarks and an occasional malformed line.
    std::string text;
    const std::size_t lines = 1 + rnd.below(6);
    for (std::size_t i = 0; i < lines; ++i) {
      if (rnd.one_in(8)) text += "# comment " + rnd.word(0, 5) + "\n";
      const std::string model = rnd.one_in(10) ? "" : rnd.pattern_near(models);
      const std::string current = rnd.one_in(8) ? "" : rnd.pattern_near(revisions);
      const std::string file = rnd.one_in(10) ? "" : "fw" + std::to_string(i) + ".bin";
      std::string next = rnd.one_in(5) ? "" : rnd.pattern_near(revisions);
      if (rnd.one_in(10)) next += " # remark";
      if (rnd.one_in(15)) {
        text += model + ";" + current + ";" + file + "\n";
      } else {
        text += " " + model + " ;" + current + "; " + file + " ;" + next + "\r\n";
      }
    }
    SCOPED_TRACE(text);
    std::vector<std::uint8_t> cfs;
    ASSERT_EQ(cfs_pack(text, cfs), 0);
    write_temp_file("rules.cfs", cfs);
    for (std::size_t i = 0; i < lines; ++i)
      write_temp_file("fw" + std::to_string(i) + ".bin", image);

    const ucp_run k = run_ucodepush(sim_fixture(fixture_drives), {"-k", "rules.cfs"});
    bool ended = false;
    for (const drive& d : drives) {
      SCOPED_TRACE(d.path + " " + d.model + " " + d.fw);
      run_options lookup_opts;
      lookup_opts.program = ucodepush_cfs_path();
      const ucp_run l =
          run_ucodepush(json::object(), {"lookup", "rules.cfs", d.model, d.fw}, lookup_opts);
      if (ended) continue;  // the run ended before this drive
      if (l.code == 1) {
        // A malformed line before the deciding one ends the run.
        EXPECT_NE(l.err.find("syntax error"), std::string::npos) << l.err;
        EXPECT_NE(k.err.find("Syntax error in rules.cfs\n"), std::string::npos) << k.err;
        EXPECT_EQ(k.code, 1);
        EXPECT_EQ(said_about(k, d.path), "");
        ended = true;
        ++outcomes[1];
        continue;
      }
      ASSERT_LT(l.code, 9) << l.err;
      ++outcomes[l.code];
      EXPECT_EQ(said_about(k, d.path), expected_line(d, l)) << k.out << k.err;
    }
  }
  // The comparison saw every outcome.
  for (const int code : {0, 1, 4, 5, 6, 7, 8}) EXPECT_GT(outcomes[code], 0u) << code;
}
