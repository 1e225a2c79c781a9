// cfs_match against two models: the one-pass algorithm with one resume
// point, stepped through by index, must give the same answer; and every text
// it accepts must also be accepted by a full backtracking wildcard search
// (the one pass may refuse more, never accept more).
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"
#include "input_split.h"

namespace {

// The one-pass matcher, by index. Reading past the end of either string
// gives '\0', as its terminator would.
int one_pass_model(const std::string& pattern, const std::string& text) {
  const auto pat = [&](std::size_t i) { return i < pattern.size() ? pattern[i] : '\0'; };
  const auto txt = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  std::size_t p = 0;
  std::size_t t = 0;
  bool have_resume = false;
  std::size_t resume = 0;
  while (txt(t) != '\0' || pat(p) == '*') {
    while (pat(p) == '*') {
      ++p;
      if (pat(p) == '\0') return 1;
      have_resume = true;
      resume = p;
    }
    if (txt(t) == '\0') return 0;
    if (pat(p) == '?' || pat(p) == txt(t)) {
      ++p;
    } else if (!have_resume) {
      return 0;
    } else if (pat(resume) == txt(t)) {
      p = resume + 1;
    } else {
      p = resume;
    }
    ++t;
  }
  return pat(p) == '\0' ? 1 : 0;
}

// Full wildcard matching by dynamic programming: reach[j] is true when the
// pattern read so far can produce the first j characters of the text.
bool full_glob(const std::string& pattern, const std::string& text) {
  std::vector<char> reach(text.size() + 1, 0);
  reach[0] = 1;
  for (const char pc : pattern) {
    std::vector<char> next(text.size() + 1, 0);
    if (pc == '*') {
      bool any = false;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        any = any || reach[j] != 0;
        next[j] = any ? 1 : 0;
      }
    } else {
      for (std::size_t j = 0; j < text.size(); ++j) {
        if (reach[j] != 0 && (pc == '?' || pc == text[j])) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[text.size()] != 0;
}

}  // namespace

int fuzz_cfs_match(const std::uint8_t* data, std::size_t size) {
  // The full search is quadratic; rule fields and drive texts are short.
  if (size > 4096) return 0;
  const std::vector<std::string> parts = fuzz::split_input(data, size, 2);
  const std::string& pattern = parts[0];
  const std::string& text = parts[1];

  const int got = cfs_match(pattern.c_str(), text.c_str());
  FUZZ_CHECK(got == 0 || got == 1);
  FUZZ_CHECK(got == one_pass_model(pattern, text));
  if (got == 1) FUZZ_CHECK(full_glob(pattern, text));
  if (pattern.find_first_of("*?") == std::string::npos)
    FUZZ_CHECK(got == (pattern == text ? 1 : 0));

  // The same string in memory always matches; a null side never does.
  FUZZ_CHECK(cfs_match(pattern.c_str(), pattern.c_str()) == 1);
  FUZZ_CHECK(cfs_match(nullptr, text.c_str()) == 0);
  FUZZ_CHECK(cfs_match(pattern.c_str(), nullptr) == 0);
  return 0;
}

UCP_FUZZ_ENTRY(fuzz_cfs_match)
