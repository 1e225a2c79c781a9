// Writing CFS files and checking rule texts.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "cfs/cfs.h"
#include "cfs/cfs_write.h"
#include "cfs/rules_parse.h"

namespace {

// Ends an initialised deflate stream on every way out.
struct deflate_guard {
  z_stream* strm;
  explicit deflate_guard(z_stream* s) : strm(s) {}
  deflate_guard(const deflate_guard&) = delete;
  deflate_guard& operator=(const deflate_guard&) = delete;
  ~deflate_guard() { deflateEnd(strm); }
};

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

int cfs_pack(std::string_view text, std::uint8_t pad_len, std::vector<std::uint8_t>& out) {
  out.clear();
  if (pad_len == 0 || text.find('\0') != std::string_view::npos) return -1;
  if (cfs_gzip(text, out) != 0) return -2;
  out.insert(out.end(), pad_len, pad_len);
  if (cfs_cipher(out, true) != 0) {
    out.clear();
    return -2;
  }
  return 0;
}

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
             " (only field 4 may hold a '#' remark)";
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
