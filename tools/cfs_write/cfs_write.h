// Writing CFS files and checking rule texts, for the people who write them:
// the companion tool, the tests and the benchmarks. The update program
// itself only reads rules files (cfs/cfs.h) and never links this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Compresses text into exactly one gzip member (deflate, best compression,
// no file name, time stamp 0, so the same text always gives the same bytes).
// Returns 0, or -1 when zlib fails (out holds nothing then).
int cfs_gzip(std::string_view text, std::vector<std::uint8_t>& out);

// The writer's pad length for a gzip member of gz_len bytes: 1 to 8 bytes,
// so that the file is a whole number of 8-byte cipher blocks.
std::uint8_t cfs_default_pad(std::size_t gz_len);

// The whole CFS file for a rule text: one gzip member, then pad_len pad
// bytes that all hold pad_len (a file cut short inside the pad then never
// loads), enciphered under the build's key and initial vector. Returns 0;
// -1 when the text holds a NUL byte or pad_len is 0; -2 when zlib or the
// cipher fails. Out holds nothing after a failure.
int cfs_pack(std::string_view text, std::uint8_t pad_len, std::vector<std::uint8_t>& out);

// The same with the writer's pad, cfs_default_pad of the gzip member's
// length; the text is compressed once. Returns as above.
int cfs_pack(std::string_view text, std::vector<std::uint8_t>& out);

// How cfs_match reads a pattern otherwise than a shell pattern does.
enum cfs_shell_reason : int {
  CFS_SHELL_ONE_PASS,     // the matcher does not step back in the text after a mismatch
  CFS_SHELL_PLAIN_CHARS,  // '[' ... ']' (a set) and '\' (an escape) are plain characters
};

struct cfs_shell_difference {
  cfs_shell_reason reason = CFS_SHELL_ONE_PASS;
  std::string example;         // a text that the matcher and a shell pattern read differently
  bool matcher_takes = false;  // cfs_match takes example and the shell pattern does not;
                               // false: the shell pattern takes it and cfs_match does not
};

// Whether some text is matched by cfs_match and not by the pattern read as
// a shell pattern (fnmatch without flags), or the other way round; then one
// such text, tried on both. Nothing for a pattern that both read alike.
std::optional<cfs_shell_difference> cfs_shell_difference_of(std::string_view pattern);

enum cfs_lint_kind : int {
  CFS_LINT_FEW_FIELDS,        // a field of 1 to 3 not closed by ';' (error)
  CFS_LINT_HASH_IN_FIELD,     // '#' inside field 1, 2 or 3 (error)
  CFS_LINT_NEW_FW_LONG,       // field 4 longer than 46 characters (error)
  CFS_LINT_NUL_BYTE,          // a NUL byte: the lookup stops reading there (error)
  CFS_LINT_SHADOWED,          // same model and current-revision patterns as an earlier rule
  CFS_LINT_NO_NEW_FW,         // a complete rule without field 4: its download never verifies
  CFS_LINT_MISSING_FILE,      // field 3 names no existing file (found by the tool)
  CFS_LINT_NOT_A_FILE,        // field 3 names something that is not a regular file
  CFS_LINT_REMARK_IN_NEW_FW,  // '#' in field 4: the remark is part of the new-revision pattern
  CFS_LINT_NOT_SHELL_LIKE,    // a pattern (field 1, 2 or 4) read otherwise than by a shell
};

struct cfs_lint_finding {
  std::size_t line = 0;  // physical line number, from 1
  cfs_lint_kind kind = CFS_LINT_FEW_FIELDS;
  int field = 0;               // the field concerned (1 to 4), 0 when none
  std::size_t other_line = 0;  // the shadowing line of CFS_LINT_SHADOWED
  std::string name;            // the file of CFS_LINT_MISSING_FILE / NOT_A_FILE
  std::string pattern;         // the field of CFS_LINT_REMARK_IN_NEW_FW / NOT_SHELL_LIKE
  cfs_shell_difference shell;  // how the matcher reads it, CFS_LINT_NOT_SHELL_LIKE
};

// A well-formed rule line, fields trimmed ("" for an absent field).
struct cfs_rule_line {
  std::size_t line = 0;
  std::string model;
  std::string current_fw;
  std::string file;
  std::string new_fw;
};

struct cfs_lint_report {
  std::vector<cfs_rule_line> rules;
  std::vector<cfs_lint_finding> findings;  // in line order
};

// Reads a rule text the way the lookup does, but on to its end: every
// malformed line, every rule that an earlier one shadows, every complete
// rule without a new-revision pattern, every '#' in field 4, every pattern
// that cfs_match reads otherwise than a shell would, and a NUL byte (reading
// stops there, as the lookup's does).
cfs_lint_report cfs_lint(std::string_view text);

// True for findings that make the lookup fail (syntax errors, NUL byte).
bool cfs_lint_is_error(cfs_lint_kind kind);

// The finding in words, without the line number ("fewer than four fields").
std::string cfs_lint_message(const cfs_lint_finding& f);
