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
};

// Moves to the next rule line, skipping blanks (" \t\v"), line ends and
// comment lines (first character '#'). On true, line holds the rule line up
// to its CR or LF (or the end of the text), line_no its number, and the
// cursor stands at its end. False at the end of the text.
bool next_rule_line(rule_cursor& cur, std::string_view& line, std::size_t& line_no);

enum rule_syntax : int {
  RULE_SYNTAX_OK = 0,
  RULE_SYNTAX_FEW_FIELDS,   // field bad_field ends at no ';'
  RULE_SYNTAX_HASH,         // '#' inside field bad_field (1 to 3)
  RULE_SYNTAX_LONG_NEW_FW,  // field 4 longer than CFS_NEW_FW_SIZE - 1
};

// The four fields of a rule line, blanks (" \t") trimmed; an empty view is
// an absent field.
struct rule_fields {
  std::string_view field[4];
  int bad_field = 0;  // the field a syntax error was found in (1 to 4)
};

// Splits a rule line (no CR or LF in it) into its fields.
rule_syntax split_rule_line(std::string_view line, rule_fields& out);
