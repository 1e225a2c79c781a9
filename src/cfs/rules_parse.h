// How a rule text falls into rule lines and fields. Shared by the lookup and
// by the rules lint, so that both read a text the same way.
#pragma once

#include <cstddef>
#include <string_view>

// Walks a rule text line by line, as the lookup reads it.
struct rule_cursor {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t line = 1;  // number of the physical line at pos (LF, CR or CR LF end one)
  // Where the next LF, CR and '#' at or after some earlier position lie
  // (the text's size when there is none; npos before the first search).
  // Each is searched for again only once the cursor has passed it, so the
  // text is searched through once per byte value, however its lines end.
  std::size_t next_lf = std::string_view::npos;
  std::size_t next_cr = std::string_view::npos;
  std::size_t next_hash = std::string_view::npos;
};

enum rule_syntax : int {
  RULE_SYNTAX_OK = 0,
  RULE_SYNTAX_FEW_FIELDS,   // field bad_field ends at no ';'
  RULE_SYNTAX_HASH,         // '#' inside field bad_field (1 to 3)
  RULE_SYNTAX_LONG_NEW_FW,  // field 4 longer than CFS_NEW_FW_SIZE - 1
};

// The four fields of a rule line, blanks (" \t") trimmed; an empty view is
// an absent field. Views into the text: nothing is copied.
struct rule_fields {
  std::string_view field[4];
  int bad_field = 0;  // the field a syntax error was found in (1 to 4)
};

// Moves to the next rule line, skipping blanks (" \t\v"), line ends and
// comment lines (first character '#'), and splits it into its fields in the
// same pass over its bytes. A rule line runs up to its CR or LF (or the end
// of the text). On true, out holds its fields, line_no its number and the
// result of syntax its verdict; the cursor stands at its end whatever the
// verdict. False at the end of the text.
bool next_rule(rule_cursor& cur, rule_fields& out, rule_syntax& syntax, std::size_t& line_no);
