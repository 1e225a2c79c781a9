// Writing CFS files and checking rule texts.
#include "cfs_write/cfs_write.h"

#include <fnmatch.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "cfs/cfs.h"
#include "cfs/rules_parse.h"
#include "cfs/zstream.h"

namespace {

constexpr std::size_t DEFLATE_OUT = 16384;

}  // namespace

int cfs_gzip(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  z_stream strm{};
  // windowBits 31: a gzip wrapper around the deflate data.
  if (deflateInit2(&strm, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return -1;
  }
  deflate_guard guard(&strm);
  // zlib takes a non-const input pointer but never writes through it.
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  std::size_t left = text.size();
  std::uint8_t buf[DEFLATE_OUT];
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (strm.avail_in == 0 && left > 0) {
      const std::size_t n = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
      strm.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    strm.next_out = buf;
    strm.avail_out = static_cast<uInt>(sizeof buf);
    ret = deflate(&strm, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (ret == Z_STREAM_ERROR) {
      out.clear();
      return -1;
    }
    out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
  }
  return 0;
}

std::uint8_t cfs_default_pad(std::size_t gz_len) {
  return static_cast<std::uint8_t>(8 - gz_len % 8);
}

namespace {

// Compresses text, pads the member with pad_len bytes (the writer's default
// when pad_len is 0) and enciphers the whole. As cfs_pack.
int pack_with(std::string_view text, std::uint8_t pad_len, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.find('\0') != std::string_view::npos) return -1;
  if (cfs_gzip(text, out) != 0) return -2;
  if (pad_len == 0) pad_len = cfs_default_pad(out.size());
  out.insert(out.end(), pad_len, pad_len);
  if (cfs_cipher(out, true) != 0) {
    out.clear();
    return -2;
  }
  return 0;
}

}  // namespace

int cfs_pack(std::string_view text, std::uint8_t pad_len, std::vector<std::uint8_t>& out) {
  if (pad_len == 0) {
    out.clear();
    return -1;
  }
  return pack_with(text, pad_len, out);
}

int cfs_pack(std::string_view text, std::vector<std::uint8_t>& out) {
  return pack_with(text, 0, out);
}

namespace {

// Characters for the places of a made-up text that any character fits: the
// first of these that the pattern does not hold.
constexpr std::string_view FILLERS =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._";

constexpr std::size_t MAX_SEARCHED_SEGMENT = 128;

char filler_for(std::string_view pattern) {
  for (const char c : FILLERS) {
    if (pattern.find(c) == std::string_view::npos) return c;
  }
  for (int c = 1; c < 256; ++c) {
    if (pattern.find(static_cast<char>(c)) == std::string_view::npos) return static_cast<char>(c);
  }
  return 'x';
}

// The text that a run of pattern characters without '*' stands for when
// every '?' takes the filler.
std::string literal_text(std::string_view piece, char fill) {
  std::string t;
  for (const char c : piece) {
    if (c == '?') {
      t += fill;
    } else if (c != '*') {
      t += c;
    }
  }
  return t;
}

// True when cfs_match and the shell pattern disagree on text; matcher_takes
// tells which of the two takes it.
bool disagree(const std::string& pattern, const std::string& text, bool& matcher_takes) {
  const bool ours = cfs_match(pattern.c_str(), text.c_str()) == 1;
  const bool shell = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
  matcher_takes = ours;
  return ours != shell;
}

// The one-pass matcher searches each run of characters after a '*' (a
// segment) with a single alignment: after a mismatch it goes on at the
// mismatching character, comparing it with the segment's first character
// literally. A shell pattern also tries every alignment that starts inside
// the part already matched. For each segment S, each point i of a mismatch
// (the end of S too for the last segment, which must end the text) and each
// alignment j (1..i) that is still possible there, this makes the text in
// which S matches up to i, fails at i, and matches whole at j; the rest of
// the text gives every other part of the pattern exactly what it asks. The
// first such text on which the two disagree is the example.
std::optional<std::string> one_pass_example(const std::string& pattern, char fill) {
  std::vector<std::string_view> parts;  // before the first '*', then every segment
  bool ends_with_star = false;
  {
    std::size_t start = 0;
    for (;;) {
      const std::size_t star = pattern.find('*', start);
      const std::string_view piece =
          std::string_view(pattern).substr(start, star == std::string::npos ? star : star - start);
      if (parts.empty() || !piece.empty()) parts.push_back(piece);
      if (star == std::string::npos) break;
      start = star + 1;
      ends_with_star = start == pattern.size();
    }
  }
  if (parts.size() < 2) return std::nullopt;  // no '*' before a segment: compared place by place

  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string_view seg = parts[k];
    const std::size_t m = seg.size();
    // The search grows with the cube of the segment's length: longer ones
    // (far longer than any model number or revision) are not searched.
    if (m > MAX_SEARCHED_SEGMENT) continue;
    const bool anchored = k + 1 == parts.size() && !ends_with_star;
    for (std::size_t i = 1; i <= (anchored ? m : m - 1); ++i) {
      if (i < m && seg[i] == '?') continue;  // a '?' never mismatches
      for (std::size_t j = 1; j <= i; ++j) {
        // The fragment: seg[0..i) at 0, a mismatch at i, seg whole at j.
        std::string frag(j + m, fill);
        bool possible = true;
        for (std::size_t pos = 0; pos < frag.size() && possible; ++pos) {
          const char first = pos < i ? seg[pos] : '?';
          const char second = pos >= j ? seg[pos - j] : '?';
          if (first != '?' && second != '?' && first != second) possible = false;
          if (first != '?') frag[pos] = first;
          if (second != '?') frag[pos] = second;
          if (pos == i && i < m && frag[pos] == seg[i]) possible = false;
        }
        if (!possible) continue;
        std::string text;
        for (std::size_t n = 0; n < parts.size(); ++n) {
          text += n == k ? frag : literal_text(parts[n], fill);
        }
        bool matcher_takes = false;
        if (disagree(pattern, text, matcher_takes)) return text;
      }
    }
  }
  return std::nullopt;
}

// The text that a shell reads the pattern to stand for at its simplest:
// escapes undone, each set "[...]" replaced by one character of it.
std::string shell_text(const std::string& pattern, char fill) {
  std::string t;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      t += pattern[++i];
    } else if (c == '[') {
      // As fnmatch: an optional '!' or '^', then a ']' that counts as a
      // member, then the members up to the closing ']'.
      std::size_t close = i + 1;
      if (close < pattern.size() && (pattern[close] == '!' || pattern[close] == '^')) ++close;
      if (close < pattern.size() && pattern[close] == ']') ++close;
      close = pattern.find(']', close);
      if (close == std::string::npos) {
        t += c;
        continue;
      }
      const std::string set = pattern.substr(i, close - i + 1);
      std::string tries = set + std::string(FILLERS);
      for (const char member : tries) {
        const char one[2] = {member, '\0'};
        if (fnmatch(set.c_str(), one, 0) == 0) {
          t += member;
          break;
        }
      }
      i = close;
    } else if (c == '?') {
      t += fill;
    } else if (c != '*') {
      t += c;
    }
  }
  return t;
}

}  // namespace

std::optional<cfs_shell_difference> cfs_shell_difference_of(std::string_view pattern_view) {
  const std::string pattern(pattern_view);
  const char fill = filler_for(pattern);
  cfs_shell_difference d;
  if (pattern.find_first_of("[\\") != std::string::npos) {
    d.reason = CFS_SHELL_PLAIN_CHARS;
    for (const std::string& text : {shell_text(pattern, fill), literal_text(pattern, fill)}) {
      if (disagree(pattern, text, d.matcher_takes)) {
        d.example = text;
        return d;
      }
    }
  }
  if (std::optional<std::string> text = one_pass_example(pattern, fill)) {
    d.reason = CFS_SHELL_ONE_PASS;
    d.example = std::move(*text);
    d.matcher_takes = false;
    return d;
  }
  return std::nullopt;
}

namespace {

// Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
// the inlined insert of "literal" + std::string in optimised builds.
std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  q += s;
  q += '"';
  return q;
}

const char* pattern_name(int field) {
  switch (field) {
    case 1:
      return "model pattern";
    case 2:
      return "current-revision pattern";
    default:
      return "new-revision pattern";
  }
}

std::string remark_message(const std::string& pattern) {
  std::string m =
      "'#' in field 4: the remark is part of the new-revision pattern " + quoted(pattern) + ", so ";
  // What a drive reports after the download when the text before the '#'
  // is what was meant.
  std::string before = pattern.substr(0, pattern.find('#'));
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
  const std::string meant = literal_text(before, '0');
  if (!before.empty() && cfs_match(before.c_str(), meant.c_str()) == 1 &&
      cfs_match(pattern.c_str(), meant.c_str()) == 0) {
    m += "a drive that reports " + quoted(meant) + " after the download fails verification";
  } else {
    m += "the revision read back after a download can fail verification";
  }
  return m + " and is never up to date (put ';' before a remark)";
}

std::string shell_message(const cfs_lint_finding& f) {
  std::string m = std::string(pattern_name(f.field)) + " " + quoted(f.pattern);
  if (f.shell.matcher_takes) {
    m += " matches " + quoted(f.shell.example) + ", which a shell pattern does not: ";
  } else {
    m += " does not match " + quoted(f.shell.example) + ", which a shell pattern does: ";
  }
  if (f.shell.reason == CFS_SHELL_PLAIN_CHARS) {
    return m + "'[', ']' and '\\' are plain characters here, not a set or an escape";
  }
  return m + "the matcher reads the text once and does not step back after a mismatch";
}

}  // namespace

bool cfs_lint_is_error(cfs_lint_kind kind) {
  switch (kind) {
    case CFS_LINT_FEW_FIELDS:
    case CFS_LINT_HASH_IN_FIELD:
    case CFS_LINT_NEW_FW_LONG:
    case CFS_LINT_NUL_BYTE:
      return true;
    case CFS_LINT_SHADOWED:
    case CFS_LINT_NO_NEW_FW:
    case CFS_LINT_MISSING_FILE:
    case CFS_LINT_NOT_A_FILE:
    case CFS_LINT_REMARK_IN_NEW_FW:
    case CFS_LINT_NOT_SHELL_LIKE:
      return false;
  }
  return true;
}

std::string cfs_lint_message(const cfs_lint_finding& f) {
  switch (f.kind) {
    case CFS_LINT_FEW_FIELDS:
      return "fewer than four fields (field " + std::to_string(f.field) + " not closed by ';')";
    case CFS_LINT_HASH_IN_FIELD:
      return "'#' inside field " + std::to_string(f.field) +
             " (a remark goes after a ';' behind field 4)";
    case CFS_LINT_NEW_FW_LONG:
      return "field 4 longer than " + std::to_string(CFS_NEW_FW_SIZE - 1) + " characters";
    case CFS_LINT_NUL_BYTE:
      return "NUL byte: the rules end here for the update program";
    case CFS_LINT_SHADOWED:
      return "rule never chosen: line " + std::to_string(f.other_line) +
             " has the same model and current-revision patterns";
    case CFS_LINT_NO_NEW_FW:
      return "no new-revision pattern (field 4): a download by this rule can never be verified";
    case CFS_LINT_MISSING_FILE:
      return "firmware file " + f.name + " does not exist";
    case CFS_LINT_NOT_A_FILE:
      return "firmware file " + f.name + " is not a regular file";
    case CFS_LINT_REMARK_IN_NEW_FW:
      return remark_message(f.pattern);
    case CFS_LINT_NOT_SHELL_LIKE:
      return shell_message(f);
  }
  return "unknown finding";
}

cfs_lint_report cfs_lint(std::string_view text) {
  cfs_lint_report report;
  const std::size_t nul = text.find('\0');
  rule_cursor cur{text.substr(0, nul == std::string_view::npos ? text.size() : nul)};
  // Model and current-revision patterns of complete rules, to the first
  // line that holds them.
  std::map<std::pair<std::string, std::string>, std::size_t> first_seen;
  rule_fields f;
  rule_syntax syn = RULE_SYNTAX_OK;
  std::size_t line_no = 0;
  while (next_rule(cur, f, syn, line_no)) {
    if (syn != RULE_SYNTAX_OK) {
      cfs_lint_finding bad;
      bad.line = line_no;
      bad.field = f.bad_field;
      bad.kind = syn == RULE_SYNTAX_FEW_FIELDS ? CFS_LINT_FEW_FIELDS
                 : syn == RULE_SYNTAX_HASH     ? CFS_LINT_HASH_IN_FIELD
                                               : CFS_LINT_NEW_FW_LONG;
      report.findings.push_back(std::move(bad));
      continue;
    }
    cfs_rule_line rule;
    rule.line = line_no;
    rule.model = f.field[0];
    rule.current_fw = f.field[1];
    rule.file = f.field[2];
    rule.new_fw = f.field[3];
    const bool remark = rule.new_fw.find('#') != std::string::npos;
    for (const int field : {1, 2, 4}) {
      const std::string& pattern = field == 1   ? rule.model
                                   : field == 2 ? rule.current_fw
                                                : rule.new_fw;
      if (pattern.empty() || (field == 4 && remark)) continue;
      if (std::optional<cfs_shell_difference> d = cfs_shell_difference_of(pattern)) {
        cfs_lint_finding unlike;
        unlike.line = line_no;
        unlike.kind = CFS_LINT_NOT_SHELL_LIKE;
        unlike.field = field;
        unlike.pattern = pattern;
        unlike.shell = std::move(*d);
        report.findings.push_back(std::move(unlike));
      }
    }
    if (remark) {
      cfs_lint_finding hash;
      hash.line = line_no;
      hash.kind = CFS_LINT_REMARK_IN_NEW_FW;
      hash.field = 4;
      hash.pattern = rule.new_fw;
      report.findings.push_back(std::move(hash));
    }
    if (!rule.model.empty() && !rule.current_fw.empty() && !rule.file.empty()) {
      const auto [at, fresh] = first_seen.try_emplace({rule.model, rule.current_fw}, line_no);
      if (!fresh) {
        cfs_lint_finding shadow;
        shadow.line = line_no;
        shadow.kind = CFS_LINT_SHADOWED;
        shadow.other_line = at->second;
        report.findings.push_back(std::move(shadow));
      }
      if (rule.new_fw.empty()) {
        cfs_lint_finding open_end;
        open_end.line = line_no;
        open_end.kind = CFS_LINT_NO_NEW_FW;
        open_end.field = 4;
        report.findings.push_back(std::move(open_end));
      }
    }
    report.rules.push_back(std::move(rule));
  }
  if (nul != std::string_view::npos) {
    cfs_lint_finding stop;
    stop.line = cur.line;
    stop.kind = CFS_LINT_NUL_BYTE;
    report.findings.push_back(std::move(stop));
  }
  return report;
}
