// The writer library: packing, and the rules lint that reads like the lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "cfs/cfs_write.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct expected_finding {
  std::size_t line;
  cfs_lint_kind kind;
  int field;
  std::size_t other_line;
};

bool operator==(const expected_finding& e, const cfs_lint_finding& f) {
  return e.line == f.line && e.kind == f.kind && e.field == f.field && e.other_line == f.other_line;
}

std::string describe(const std::vector<cfs_lint_finding>& fs) {
  std::string s;
  for (const auto& f : fs) s += std::to_string(f.line) + ": " + cfs_lint_message(f) + "\n";
  return s;
}

}  // namespace

TEST(CfsLint, FindingsWithLineNumbers) {
  struct item {
    const char* name;
    std::string text;
    std::vector<expected_finding> want;
  };
  const std::string long4(47, 'N');
  const item items[] = {
      {"clean", "# c\nKV1;A;f.bin;B\n\nKV2;A;g.bin;C\n", {}},
      {"few fields",
       "KV1\nKV1;A\nKV1;A;f.bin\n",
       {{1, CFS_LINT_FEW_FIELDS, 1, 0},
        {2, CFS_LINT_FEW_FIELDS, 2, 0},
        {3, CFS_LINT_FEW_FIELDS, 3, 0}}},
      {"'#' in fields 1 to 3, not 4",
       "K#;A;f;B\nK;A#;f;B\nK;A;f#;B\nK;A;f;B # fine\n",
       {{1, CFS_LINT_HASH_IN_FIELD, 1, 0},
        {2, CFS_LINT_HASH_IN_FIELD, 2, 0},
        {3, CFS_LINT_HASH_IN_FIELD, 3, 0}}},
      {"field 4 too long", "KV1;A;f.bin;" + long4 + "\n", {{1, CFS_LINT_NEW_FW_LONG, 4, 0}}},
      {"line numbers over CR, LF and CR LF",
       "# 1\r\n\r\nKV1;A;f;B\rbad\n\nbad\r\n",
       {{4, CFS_LINT_FEW_FIELDS, 1, 0}, {6, CFS_LINT_FEW_FIELDS, 1, 0}}},
      {"shadowed by an earlier complete rule",
       "KV1;A*;f.bin;B\nKV2;A*;g.bin;B\nKV1 ;\tA*;other.bin;C\n",
       {{3, CFS_LINT_SHADOWED, 0, 1}}},
      {"an incomplete earlier rule shadows nothing", "KV1;A*; ;B\nKV1;A*;f.bin;B\n", {}},
      {"no new-revision pattern", "KV1;A;f.bin;\n", {{1, CFS_LINT_NO_NEW_FW, 4, 0}}},
      {"findings go on after a malformed line",
       "bad\nKV1;A;f;B\nKV1;A;g;B\n",
       {{1, CFS_LINT_FEW_FIELDS, 1, 0}, {3, CFS_LINT_SHADOWED, 0, 2}}},
      {"reading stops at a NUL byte",
       std::string("KV1;A;f;B\nKV2;A", 15) + std::string(1, '\0') + ";g;C\nbad\n",
       {{2, CFS_LINT_FEW_FIELDS, 2, 0}, {2, CFS_LINT_NUL_BYTE, 0, 0}}},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    const cfs_lint_report r = cfs_lint(it.text);
    ASSERT_EQ(r.findings.size(), it.want.size()) << describe(r.findings);
    for (std::size_t i = 0; i < it.want.size(); ++i) {
      EXPECT_TRUE(it.want[i] == r.findings[i]) << i << "\n" << describe(r.findings);
    }
  }
}

// The lint and the lookup agree on which texts are malformed.
TEST(CfsLint, ErrorsAreExactlyWhatTheLookupRefuses) {
  const char* texts[] = {
      "KV1;A;f;B",       "KV1;A;f",
      "KV1;A#;f;B",      "ZZ;A;f;NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
      "#only a comment", "  ;;;",
      "KV1;A;f;B#;x",    "\vKV1;A;f;B\r\n#x\rY;Z",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const cfs_lint_report r = cfs_lint(t);
    bool lint_error = false;
    for (const auto& f : r.findings) lint_error = lint_error || cfs_lint_is_error(f.kind);
    // No model in these texts matches, so only a syntax error stops early.
    c_string none = find_cfs_entry(t, "no such model", "A", nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cfs_last_error() == CFS_ERR_SYNTAX, lint_error);
  }
}

TEST(CfsPack, RefusesNulAndPadZeroAndIsDeterministic) {
  bytes out{1, 2, 3};
  EXPECT_EQ(cfs_pack(std::string("a\0b", 3), 1, out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cfs_pack("KV1;A;f;B\n", 0, out), -1);

  bytes a;
  bytes b;
  ASSERT_EQ(cfs_pack("KV1;A;f;B\n", 5, a), 0);
  ASSERT_EQ(cfs_pack("KV1;A;f;B\n", 5, b), 0);
  EXPECT_EQ(a, b);
  bytes member;
  ASSERT_EQ(cfs_gzip("KV1;A;f;B\n", member), 0);
  ASSERT_EQ(a.size(), member.size() + 5);
  ASSERT_EQ(cfs_cipher(a, false), 0);
  EXPECT_EQ(bytes(a.begin(), a.begin() + static_cast<long>(member.size())), member);
  EXPECT_EQ(bytes(a.end() - 5, a.end()), bytes(5, 5));
}

TEST(CfsPack, DefaultPadMakesWholeBlocks) {
  for (std::size_t len = 0; len < 24; ++len) {
    const unsigned pad = cfs_default_pad(len);
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 8u);
    EXPECT_EQ((len + pad) % 8, 0u) << len;
  }
}
