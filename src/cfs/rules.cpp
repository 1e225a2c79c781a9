// The CFS rules: lookup of a drive by model and firmware revision, and the
// one-pass wildcard matcher.
#include <cstring>

#include "cfs/cfs.h"
#include "cfs/rules_parse.h"

namespace {

constexpr std::size_t NEW_FW_MAX = CFS_NEW_FW_SIZE - 1;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
  std::size_t first = 0;
  std::size_t end = s.size();
  while (first < end && is_blank(s[first])) ++first;
  while (end > first && is_blank(s[end - 1])) --end;
  return s.substr(first, end - first);
}

// The first of two bytes from `from` on, or npos. A plain loop: the
// library's find_first_of searches its set once per text byte.
std::size_t find_either(std::string_view s, std::size_t from, char a, char b) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return std::string_view::npos;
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

}  // namespace

bool next_rule_line(rule_cursor& cur, std::string_view& line, std::size_t& line_no) {
  const std::string_view t = cur.text;
  while (cur.pos < t.size()) {
    const char ch = t[cur.pos];
    if (ch == '\n' || ch == '\r') {
      // CR LF ends one line: it is counted at its LF.
      if (ch == '\n' || cur.pos + 1 == t.size() || t[cur.pos + 1] != '\n') ++cur.line;
      ++cur.pos;
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\v') {
      ++cur.pos;
      continue;
    }
    std::size_t end = find_either(t, cur.pos, '\r', '\n');
    if (end == std::string_view::npos) end = t.size();
    if (ch == '#') {
      cur.pos = end;
      continue;
    }
    line = t.substr(cur.pos, end - cur.pos);
    line_no = cur.line;
    cur.pos = end;
    return true;
  }
  return false;
}

rule_syntax split_rule_line(std::string_view line, rule_fields& out) {
  out = rule_fields{};
  std::size_t pos = 0;
  // Fields 1 to 3 end at a ';'; a '#' before it, or no ';', is malformed.
  for (int i = 0; i < 3; ++i) {
    const std::size_t stop = find_either(line, pos, ';', '#');
    if (stop == std::string_view::npos || line[stop] == '#') {
      out.bad_field = i + 1;
      return stop == std::string_view::npos ? RULE_SYNTAX_FEW_FIELDS : RULE_SYNTAX_HASH;
    }
    out.field[i] = trim_blanks(line.substr(pos, stop - pos));
    pos = stop + 1;
  }
  // Field 4 ends at a ';' that comes before any '#'; otherwise it runs to
  // the end of the line, a remark behind '#' included.
  const std::size_t stop = find_either(line, pos, ';', '#');
  const std::size_t end =
      (stop != std::string_view::npos && line[stop] == ';') ? stop : line.size();
  out.field[3] = trim_blanks(line.substr(pos, end - pos));
  if (out.field[3].size() > NEW_FW_MAX) {
    out.bad_field = 4;
    return RULE_SYNTAX_LONG_NEW_FW;
  }
  return RULE_SYNTAX_OK;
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

  rule_cursor cur{std::string_view(text)};
  std::string_view line;
  std::size_t line_no = 0;
  while (next_rule_line(cur, line, line_no)) {
    rule_fields f;
    if (split_rule_line(line, f) != RULE_SYNTAX_OK) {
      cfs_error = CFS_ERR_SYNTAX;
      return nullptr;
    }
    c_string model_pat = copy_field(f.field[0]);
    c_string fw_pat = copy_field(f.field[1]);
    c_string file = copy_field(f.field[2]);
    if (!model_pat || !fw_pat || !file) {
      cfs_error = CFS_ERR_NOMEM;
      return nullptr;
    }
    char new_fw[CFS_NEW_FW_SIZE] = {};
    if (!f.field[3].empty()) std::memcpy(new_fw, f.field[3].data(), f.field[3].size());

    const bool has_model = !f.field[0].empty();
    const bool has_fw = !f.field[1].empty();
    const bool has_file = !f.field[2].empty();
    const bool has_new_fw = !f.field[3].empty();
    const bool model_ok = has_model && cfs_match(model_pat.get(), model) == 1;
    if (model_ok) model_matched = true;
    const bool fw_ok = has_fw && cfs_match(fw_pat.get(), fw) == 1;

    if (has_model && has_fw && has_file && model_ok) {
      // The up-to-date test comes first and does not need field 2.
      if (has_new_fw && cfs_match(new_fw, fw) == 1) {
        cfs_error = CFS_UP_TO_DATE;
        return nullptr;
      }
      if (fw_ok) {
        if (new_fw_out != nullptr) std::memcpy(new_fw_out, new_fw, CFS_NEW_FW_SIZE);
        cfs_error = CFS_OK;
        return file;
      }
      recorded_8 = true;
    } else if (has_model && !model_ok) {
      recorded_7 = true;
    }
  }
  if (recorded_8) {
    cfs_error = CFS_FW_MISMATCH;
  } else if (recorded_7 && !model_matched) {
    cfs_error = CFS_MODEL_MISMATCH;
  }
  return nullptr;
}

int cfs_match(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 0;
  if (pattern == text) return 1;
  const char* p = pattern;
  const char* t = text;
  const char* resume = nullptr;  // the character after the last '*' seen
  while (*t != '\0' || *p == '*') {
    while (*p == '*') {
      ++p;
      if (*p == '\0') return 1;
      resume = p;
    }
    if (*t == '\0') return 0;
    if (p == resume && *p != '?') {
      // At the resume point a literal byte only moves on when the text has
      // it; every other text byte just advances t. Jump to the next one.
      t = std::strchr(t, *p);
      if (t == nullptr) return 0;
    }
    if (*p == '?' || *p == *t) {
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
  return *p == '\0' ? 1 : 0;
}
