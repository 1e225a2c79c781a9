// The writer library: packing, and the rules lint that reads like the lookup.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "cfs_write/cfs_write.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The parts of a finding that the table checks. For too few fields, field holds how many were
// found; 0 means that the finding concerns the whole line. other_line is 0 except for a shadowed
// rule, where it names the earlier line.
struct expected_finding {
  std::size_t line;
  cfs_lint_kind kind;
  int field;
  std::size_t other_line;
};

// Leaves out the shell example that a finding may carry; the CfsShellDifference tests check that
// part.
bool operator==(const expected_finding& e, const cfs_lint_finding& f) {
  return e.line == f.line && e.kind == f.kind && e.field == f.field && e.other_line == f.other_line;
}

// Lists the findings one per line as failure text, so that a wrong count shows which finding is
// missing or extra.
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
      {"'#' in fields 1 to 3 malformed, in field 4 part of the pattern",
       "K#;A;f;B\nK;A#;f;B\nK;A;f#;B\nK;A;f;B # remark\nK;A;f;B ; # remark\n",
       {{1, CFS_LINT_HASH_IN_FIELD, 1, 0},
        {2, CFS_LINT_HASH_IN_FIELD, 2, 0},
        {3, CFS_LINT_HASH_IN_FIELD, 3, 0},
        {4, CFS_LINT_REMARK_IN_NEW_FW, 4, 0},
        {5, CFS_LINT_SHADOWED, 0, 4}}},
      {"patterns a shell reads otherwise, in field order",
       "KV*00;*?b;f.bin;SN[12]\nKV1;A;f.bin;B*?\nKV2;A*;f.bin;B*\nKV3*0;A;;#\n",
       {{1, CFS_LINT_NOT_SHELL_LIKE, 1, 0},
        {1, CFS_LINT_NOT_SHELL_LIKE, 2, 0},
        {1, CFS_LINT_NOT_SHELL_LIKE, 4, 0},
        {2, CFS_LINT_NOT_SHELL_LIKE, 4, 0},
        {4, CFS_LINT_REMARK_IN_NEW_FW, 4, 0}}},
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
    // The sizes must agree before the loop, which indexes both lists. The comparison goes by
    // position, so the order of findings is part of the contract.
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
    // Only kinds that count as errors may set this. A remark inside field 4, as in "KV1;A;f;B#;x",
    // is a finding too, but the lookup accepts such a line.
    bool lint_error = false;
    for (const auto& f : r.findings) lint_error = lint_error || cfs_lint_is_error(f.kind);
    // No model in these texts matches, so only a syntax error stops early.
    c_string none = find_cfs_entry(t, "no such model", "A", nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cfs_last_error() == CFS_ERR_SYNTAX, lint_error);
  }
}

// out starts with content to show that a refusal empties it and leaves no stale bytes behind. The
// explicit length 3 keeps the NUL inside the string; built from the bare literal it would end
// after 'a'. The second half checks the layout: deciphering the packed bytes in place gives the
// gzip member, followed by 5 pad bytes that each hold the value 5.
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

// A length that is already whole gets 8 more bytes and not 0, since packing refuses a pad of 0.
// For example, 5 needs 3 and 16 needs 8. The 24 lengths run through the remainders of 8 three
// times.
TEST(CfsPack, DefaultPadMakesWholeBlocks) {
  for (std::size_t len = 0; len < 24; ++len) {
    const unsigned pad = cfs_default_pad(len);
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 8u);
    EXPECT_EQ((len + pad) % 8, 0u) << len;
  }
}

// The pad depends on the length of the compressed member, not of the text. The expected bytes are
// therefore made in two steps, gzip first and then a pack with the pad for that size, and the
// overload without a pad must give the same. by_default starts with a stray byte that must not
// survive.
TEST(CfsPack, DefaultPadOverloadCompressesOnce) {
  for (const std::string& text :
       {std::string(), std::string("KV1;A;f;B\n"), std::string(500, 'x')}) {
    bytes member;
    ASSERT_EQ(cfs_gzip(text, member), 0);
    bytes with_pad;
    ASSERT_EQ(cfs_pack(text, cfs_default_pad(member.size()), with_pad), 0);
    bytes by_default{9};
    ASSERT_EQ(cfs_pack(text, by_default), 0);
    EXPECT_EQ(by_default, with_pad);
    EXPECT_EQ(by_default.size() % 8, 0u);
  }
  bytes out{1};
  EXPECT_EQ(cfs_pack(std::string("a\0b", 3), out), -1);
  EXPECT_TRUE(out.empty());
}

namespace {

// What a shell makes of the pattern: fnmatch(3) without flags.
bool shell_takes(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool matcher_takes(const std::string& pattern, const std::string& text) {
  return cfs_match(pattern.c_str(), text.c_str()) == 1;
}

}  // namespace

// The example of every difference is one on which the matcher and fnmatch
// really disagree, the way the finding says.
TEST(CfsShellDifference, ExamplesDisagreeWithFnmatch) {
  // When differs is false, reason and matcher_takes are fillers: the loop moves on before it looks
  // at them.
  struct item {
    std::string pattern;
    bool differs;
    cfs_shell_reason reason;
    bool matcher_takes;
  };
  // "KV*ABAC*" and "KV*ABAB*" differ in one letter. In the text ABABAC the first pattern fails at
  // its C on a B, when the AB just read could already begin a new attempt; the single pass has
  // lost it. ABAB fails at its last B, and there only an A could begin a new attempt, which the
  // retry does see. "KV[" has no closing bracket, so the shell reads '[' literally as well.
  const item items[] = {
      {"KV*00", true, CFS_SHELL_ONE_PASS, false},
      {"*aab", true, CFS_SHELL_ONE_PASS, false},
      {"*?b", true, CFS_SHELL_ONE_PASS, false},
      {"KV*?", true, CFS_SHELL_ONE_PASS, false},
      {"KV*ABAC*", true, CFS_SHELL_ONE_PASS, false},
      {"KV*ABAB*", false, CFS_SHELL_ONE_PASS, false},
      {"SN02.*", false, CFS_SHELL_ONE_PASS, false},
      {"KV0?", false, CFS_SHELL_ONE_PASS, false},
      {"*ABC", false, CFS_SHELL_ONE_PASS, false},
      {"*ab*ab", false, CFS_SHELL_ONE_PASS, false},
      {"KV4000NM0035", false, CFS_SHELL_ONE_PASS, false},
      {"", false, CFS_SHELL_ONE_PASS, false},
      {"KV[12]*", true, CFS_SHELL_PLAIN_CHARS, false},
      {"KV[!0]0", true, CFS_SHELL_PLAIN_CHARS, false},
      {"KV\\1", true, CFS_SHELL_PLAIN_CHARS, false},
      {"KV\\*", true, CFS_SHELL_PLAIN_CHARS, false},
      {"KV\\", true, CFS_SHELL_PLAIN_CHARS, true},
      {"KV[", false, CFS_SHELL_ONE_PASS, false},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.pattern);
    const std::optional<cfs_shell_difference> d = cfs_shell_difference_of(it.pattern);
    ASSERT_EQ(d.has_value(), it.differs) << (d ? d->example : "");
    if (!d) continue;
    EXPECT_EQ(d->reason, it.reason);
    EXPECT_EQ(d->matcher_takes, it.matcher_takes) << d->example;
    // The example is run through both matchers, so a claimed difference has to be a real one.
    EXPECT_EQ(matcher_takes(it.pattern, d->example), d->matcher_takes) << d->example;
    EXPECT_EQ(shell_takes(it.pattern, d->example), !d->matcher_takes) << d->example;
  }
}

// Every pattern of '*', '?', 'a' and 'b' up to five characters against every
// text of 'a', 'b' and 'c' up to six: where some text shows a difference,
// the analysis finds one; where it finds one, its example shows it.
TEST(CfsShellDifference, FoundWheneverAShortTextShowsOne) {
  // Builds the strings shortest first by extending entries of the list while walking it. The index
  // stays valid when push_back moves the storage, which an iterator would not. For "ab" and length
  // 2 the result is "", a, b, aa, ab, ba, bb.
  const auto all_strings = [](const std::string& alphabet, std::size_t max_len) {
    std::vector<std::string> out{""};
    for (std::size_t from = 0; from < out.size(); ++from) {
      if (out[from].size() == max_len) continue;
      for (const char c : alphabet) out.push_back(out[from] + c);
    }
    return out;
  };
  // Four characters up to length 6 give 5461 patterns, three characters up to length 7 give 3280
  // texts. One more character multiplies the work by about four or three.
  const std::vector<std::string> patterns = all_strings("*?ab", 6);
  const std::vector<std::string> texts = all_strings("abc", 7);
  std::size_t differing = 0;
  for (const std::string& p : patterns) {
    std::string shown;
    for (const std::string& t : texts) {
      if (matcher_takes(p, t) != shell_takes(p, t)) {
        shown = t.empty() ? "(empty)" : t;
        break;
      }
    }
    const std::optional<cfs_shell_difference> d = cfs_shell_difference_of(p);
    // The check runs one way only. The analysis may report a difference that needs a longer text
    // than those tried here; then its own example has to prove it.
    if (!shown.empty()) {
      ++differing;
      EXPECT_TRUE(d.has_value()) << p << " differs on " << shown;
    }
    if (d) {
      EXPECT_NE(matcher_takes(p, d->example), shell_takes(p, d->example)) << p;
      EXPECT_FALSE(d->matcher_takes) << p << ": the one-pass matcher takes less, never more";
    }
  }
  // Both kinds of pattern are there in numbers.
  EXPECT_GT(differing, 100u);
  EXPECT_LT(differing, patterns.size() / 2);
}

// A segment far longer than any model or revision is not searched (that
// search would take hours); the short segments of the pattern still are.
TEST(CfsShellDifference, VeryLongSegmentsAreLeftOut) {
  // The segment of 5000 is left out of the search, so the single finding must come from "?b" at
  // the end.
  const std::string pattern = "KV*" + std::string(5000, 'a') + "*?b";
  const cfs_lint_report r = cfs_lint(pattern + ";A;f.bin;B\n");
  ASSERT_EQ(r.findings.size(), 1u) << describe(r.findings);
  EXPECT_EQ(r.findings[0].kind, CFS_LINT_NOT_SHELL_LIKE);
  EXPECT_EQ(r.findings[0].field, 1);
  const std::string& example = r.findings[0].shell.example;
  EXPECT_TRUE(fnmatch(pattern.c_str(), example.c_str(), 0) == 0);
  EXPECT_EQ(cfs_match(pattern.c_str(), example.c_str()), 0);
  // This pattern has no other segment, so nothing is reported, although the matchers do disagree
  // on it: one more 'a' in the text is refused, just as "*aab" refuses "aaab".
  EXPECT_FALSE(cfs_shell_difference_of("*" + std::string(5000, 'a') + "0"));
}
