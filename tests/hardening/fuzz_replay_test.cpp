// Replays every fuzz target's committed inputs (the seed corpus and the
// regression inputs of crashes found) in the ordinary test build, so the
// checks of the targets run in every build, sanitized or not, with g++ too.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

enum target_id { CFS_CONTAINER, CFS_LOOKUP, CFS_MATCH, SENSE_DECODE, IDENTIFY_TEXT };

struct fuzz_target {
  const char* name;  // also the folder of its inputs
  target_id id;
};

// Test names already say which row ran; print only that on a failure.
void PrintTo(const fuzz_target& c, std::ostream* os) {
  *os << c.name;
}

const fuzz_target TARGETS[] = {
    {"cfs_container", CFS_CONTAINER}, {"cfs_lookup", CFS_LOOKUP},       {"cfs_match", CFS_MATCH},
    {"sense_decode", SENSE_DECODE},   {"identify_text", IDENTIFY_TEXT},
};

int run_target(target_id id, const std::vector<std::uint8_t>& in) {
  switch (id) {
    case CFS_CONTAINER:
      return fuzz_cfs_container(in.data(), in.size());
    case CFS_LOOKUP:
      return fuzz_cfs_lookup(in.data(), in.size());
    case CFS_MATCH:
      return fuzz_cfs_match(in.data(), in.size());
    case SENSE_DECODE:
      return fuzz_sense_decode(in.data(), in.size());
    case IDENTIFY_TEXT:
      return fuzz_identify_text(in.data(), in.size());
  }
  return -1;
}

std::vector<fs::path> inputs_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<fuzz_target> {};

TEST_P(FuzzReplay, CommittedInputsPassTheTargetsChecks) {
  const fuzz_target& t = GetParam();
  const std::vector<fs::path> seeds = inputs_in(fs::path(UCP_FUZZ_CORPUS) / t.name);
  // A target without seeds would start from nothing in CI: that is a
  // missing fixture, not a pass.
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  std::vector<fs::path> all = seeds;
  const std::vector<fs::path> found = inputs_in(fs::path(UCP_FUZZ_REGRESSIONS) / t.name);
  all.insert(all.end(), found.begin(), found.end());
  for (const fs::path& p : all) {
    SCOPED_TRACE(p.filename().string());
    const std::vector<std::uint8_t> bytes = read_all(p);
    try {
      EXPECT_EQ(run_target(t.id, bytes), 0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<fuzz_target>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
