// The CFS rules: lookup of a drive by model and firmware revision, and the
// one-pass wildcard matcher.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "cfs/rules_parse.h"

namespace {

constexpr std::size_t NEW_FW_MAX = CFS_NEW_FW_SIZE - 1;

// The first c at or after from, through the cache of the last search: a
// cached position at or after from is still the first one.
std::size_t find_cached(std::string_view text, std::size_t from, char c, std::size_t& cached) {
  if (cached == std::string_view::npos || cached < from) {
    const void* at = std::memchr(text.data() + from, c, text.size() - from);
    cached = at == nullptr ? text.size()
                           : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  }
  return cached;
}

std::size_t line_end_at(rule_cursor& cur, std::size_t from) {
  return std::min(find_cached(cur.text, from, '\n', cur.next_lf),
                  find_cached(cur.text, from, '\r', cur.next_cr));
}

// The first ';' in [from, to), or to.
std::size_t find_semi(std::string_view text, std::size_t from, std::size_t to) {
  const void* at = std::memchr(text.data() + from, ';', to - from);
  return at == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(const char* first, const char* end) {
  while (first < end && is_blank(*first)) ++first;
  while (end > first && is_blank(end[-1])) --end;
  return {first, static_cast<std::size_t>(end - first)};
}

// A NUL-terminated heap copy of a field, null when memory runs out.
c_string copy_field(std::string_view f) {
  c_string copy(static_cast<char*>(std::malloc(f.size() + 1)));
  if (copy) {
    if (!f.empty()) std::memcpy(copy.get(), f.data(), f.size());
    copy.get()[f.size()] = '\0';
  }
  return copy;
}

// The one-pass wildcard match. The pattern ends at its NUL, or, for a field
// of the rule text, at pattern_end (a field holds no NUL). Past its end the
// pattern reads as '\0', as its terminator would.
template <bool Bounded>
int match(const char* pattern, const char* pattern_end, const char* text) {
  const auto at = [pattern_end](const char* q) {
    if constexpr (Bounded) {
      return q == pattern_end ? '\0' : *q;
    } else {
      (void)pattern_end;
      return *q;
    }
  };
  const char* p = pattern;
  const char* t = text;
  const char* resume = nullptr;  // the character after the last '*' seen
  while (*t != '\0' || at(p) == '*') {
    while (at(p) == '*') {
      ++p;
      if (at(p) == '\0') return 1;
      resume = p;
    }
    if (*t == '\0') return 0;
    const char pc = at(p);
    if (p == resume && pc != '?') {
      // At the resume point a literal byte only moves on when the text has
      // it; every other text byte just advances t. Jump to the next one.
      t = std::strchr(t, pc);
      if (t == nullptr) return 0;
    }
    if (pc == '?' || pc == *t) {
      ++p;
    } else if (resume == nullptr) {
      return 0;
    } else {
      // One retry at the resume point, comparing its byte literally: a '?'
      // there only equals a '?' in the text.
      p = (*resume == *t) ? resume + 1 : resume;
    }
    ++t;
  }
  return at(p) == '\0' ? 1 : 0;
}

// cfs_match of a field of the rule text, read where it lies.
bool field_matches(std::string_view field, const char* text) {
  return text != nullptr && match<true>(field.data(), field.data() + field.size(), text) == 1;
}

}  // namespace

bool next_rule(rule_cursor& cur, rule_fields& out, rule_syntax& syntax, std::size_t& line_no) {
  const std::string_view t = cur.text;
  std::size_t p = cur.pos;
  for (;;) {
    while (p < t.size()) {
      const char ch = t[p];
      if (ch == '\n' || ch == '\r') {
        // CR LF ends one line: it is counted at its LF.
        if (ch == '\n' || p + 1 == t.size() || t[p + 1] != '\n') ++cur.line;
      } else if (ch != ' ' && ch != '\t' && ch != '\v') {
        break;
      }
      ++p;
    }
    if (p == t.size()) {
      cur.pos = p;
      return false;
    }
    if (t[p] != '#') break;
    p = line_end_at(cur, p);
  }
  line_no = cur.line;
  out = rule_fields{};
  syntax = RULE_SYNTAX_OK;
  const std::size_t line_end = line_end_at(cur, p);
  // The first '#' of the line, or its end.
  const std::size_t hash = std::min(find_cached(t, p, '#', cur.next_hash), line_end);
  cur.pos = line_end;
  // Fields 1 to 3 end at a ';'; a '#' before it, or no ';' on the line, is
  // malformed.
  for (int i = 0; i < 3; ++i) {
    const std::size_t stop = find_semi(t, p, hash);
    if (stop == hash) {
      out.bad_field = i + 1;
      syntax = hash < line_end ? RULE_SYNTAX_HASH : RULE_SYNTAX_FEW_FIELDS;
      return true;
    }
    out.field[i] = trimmed(t.data() + p, t.data() + stop);
    p = stop + 1;
  }
  // Field 4 ends at a ';' that comes before any '#'; otherwise it runs to
  // the end of the line, a remark behind '#' included.
  const std::size_t stop = find_semi(t, p, hash);
  out.field[3] = trimmed(t.data() + p, t.data() + (stop < hash ? stop : line_end));
  if (out.field[3].size() > NEW_FW_MAX) {
    out.bad_field = 4;
    syntax = RULE_SYNTAX_LONG_NEW_FW;
  }
  return true;
}

c_string find_cfs_entry(const char* text, const char* model, const char* fw, char* new_fw_out) {
  if (text == nullptr) return nullptr;
  cfs_error = CFS_NO_MATCH;
  bool model_matched = false;
  // What the outcome table's walk makes of its entries: 8 when any line
  // recorded 8; else 7 when any line recorded 7 and no model matched; else
  // 6. Kept as two flags, so lines beyond the 512th count the same way.
  bool recorded_7 = false;
  bool recorded_8 = false;

  // Every line is read where it lies: its fields are views into the text,
  // and only the deciding line's file name is copied out.
  rule_cursor cur{std::string_view(text)};
  rule_fields f;
  rule_syntax syntax = RULE_SYNTAX_OK;
  std::size_t line_no = 0;
  while (next_rule(cur, f, syntax, line_no)) {
    if (syntax != RULE_SYNTAX_OK) {
      cfs_error = CFS_ERR_SYNTAX;
      return nullptr;
    }
    const std::string_view model_pat = f.field[0];
    const std::string_view fw_pat = f.field[1];
    const std::string_view file = f.field[2];
    const std::string_view new_fw = f.field[3];
    if (model_pat.empty()) continue;  // no outcome, and no model to match
    if (!field_matches(model_pat, model)) {
      recorded_7 = true;
      continue;
    }
    model_matched = true;
    if (fw_pat.empty() || file.empty()) continue;
    // The up-to-date test comes first and does not need field 2.
    if (!new_fw.empty() && field_matches(new_fw, fw)) {
      cfs_error = CFS_UP_TO_DATE;
      return nullptr;
    }
    if (field_matches(fw_pat, fw)) {
      c_string result = copy_field(file);
      if (!result) {
        cfs_error = CFS_ERR_NOMEM;
        return nullptr;
      }
      if (new_fw_out != nullptr) {
        std::memset(new_fw_out, 0, CFS_NEW_FW_SIZE);
        if (!new_fw.empty()) std::memcpy(new_fw_out, new_fw.data(), new_fw.size());
      }
      cfs_error = CFS_OK;
      return result;
    }
    recorded_8 = true;
  }
  if (recorded_8) {
    cfs_error = CFS_FW_MISMATCH;
  } else if (recorded_7 && !model_matched) {
    cfs_error = CFS_MODEL_MISMATCH;
  }
  return nullptr;
}

int cfs_check_rules(const char* text, std::vector<std::string>* images) {
  if (text == nullptr) return -1;
  rule_cursor cur{std::string_view(text)};
  rule_fields f;
  rule_syntax syntax = RULE_SYNTAX_OK;
  std::size_t line_no = 0;
  try {
    while (next_rule(cur, f, syntax, line_no)) {
      if (syntax != RULE_SYNTAX_OK) {
        cfs_error = CFS_ERR_SYNTAX;
        return -1;
      }
      if (images != nullptr && !f.field[2].empty()) images->emplace_back(f.field[2]);
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    cfs_error = CFS_ERR_NOMEM;
    return -1;
  }
  return 0;
}

int cfs_match(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 0;
  if (pattern == text) return 1;
  return match<false>(pattern, nullptr, text);
}
