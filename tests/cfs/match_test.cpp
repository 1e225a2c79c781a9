// The one-pass wildcard matcher, with the texts a backtracking matcher
// would accept and this one refuses (stored rule files rely on them).
#include <gtest/gtest.h>

#include <string>

#include "cfs/cfs.h"

namespace {

// A full backtracking wildcard search: only here to show which rows differ.
bool backtracking_match(const char* p, const char* t) {
  if (*p == '\0') return *t == '\0';
  if (*p == '*')
    return backtracking_match(p + 1, t) || (*t != '\0' && backtracking_match(p, t + 1));
  if (*t == '\0') return false;
  return (*p == '?' || *p == *t) && backtracking_match(p + 1, t + 1);
}

struct match_case {
  const char* pattern;
  const char* text;
  int result;
  bool backtracking;
};

const match_case CASES[] = {
    {"*", "", 1, true},
    {"", "", 1, true},
    {"", "a", 0, false},
    {"abc", "ABC", 0, false},
    {"abc", "abc", 1, true},
    {"A?C", "AC", 0, false},
    {"A?C", "ABC", 1, true},
    {"A*", "A", 1, true},
    {"*C", "ABD", 0, false},
    {"*?", "", 0, false},
    {"*?", "x", 1, true},
    {"a*?", "a", 0, false},
    {"*ab", "aab", 1, true},
    {"*ABC", "ABABC", 1, true},
    {"**", "anything", 1, true},
    {"KV1*", "KV1000", 1, true},
    {"KV1*", "KV2000", 0, false},
    {"A1?", "A1", 0, false},
    {"A1?", "A12", 1, true},
    {"A1?", "A123", 0, false},
    {"*B2", "B2B2", 1, true},
    {"a*b*c", "a-b-c", 1, true},
    {"a*b*c", "a-b-d", 0, false},
    // One resume point and no step back: refused here, accepted by a
    // backtracking search.
    {"*aab", "aaab", 0, true},
    {"*?b", "xab", 0, true},
    {"*a?c", "aabc", 0, true},
    {"*abac", "ababac", 0, true},
    {"KV*00", "KV1000", 0, true},
    {"*A1?", "A1A12", 0, true},
    {"*??", "abc", 0, true},
    // The retry compares the byte at the resume point literally: a '?'
    // right after '*' then only equals a '?' in the text.
    {"*?b", "x?b", 1, true},
};

}  // namespace

TEST(CfsMatch, WildcardTable) {
  for (const match_case& c : CASES) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
    EXPECT_EQ(cfs_match(c.pattern, c.text), c.result);
    EXPECT_EQ(backtracking_match(c.pattern, c.text), c.backtracking) << "fixture column";
  }
}

TEST(CfsMatch, NullsAndTheSameString) {
  EXPECT_EQ(cfs_match(nullptr, "a"), 0);
  EXPECT_EQ(cfs_match("a", nullptr), 0);
  EXPECT_EQ(cfs_match(nullptr, nullptr), 0);
  // "*??" does not match a copy of itself, but the same string does.
  const char pattern[] = "*??";
  const char copy[] = "*??";
  EXPECT_EQ(cfs_match(pattern, copy), 0);
  EXPECT_EQ(cfs_match(pattern, pattern), 1);
}

// Linear time: a pattern that makes a backtracking search explode.
TEST(CfsMatch, LongTextsStayLinear) {
  const std::string text(200000, 'a');
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
  EXPECT_EQ(cfs_match(pattern.c_str(), text.c_str()), 0);
  EXPECT_EQ(cfs_match((pattern.substr(0, pattern.size() - 1) + "a").c_str(), text.c_str()), 1);
}
