// Looking a drive up in the rule text: lines, fields, outcomes and the
// order in which lines decide.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cfs/cfs.h"

namespace {

// The fields start at values that differ from a filled-in result: code -1 and two empty strings. A
// null result of the lookup stays "" in file, so a row that expects no file compares against ""
// and relies on the code to say why.
struct lookup_result {
  int code = -1;
  std::string file;  // "" when none
  std::string new_fw;
};

// Runs one lookup and gathers everything it hands back: the returned name, the code and the
// revision buffer. The buffer is filled with 'X' first, so a missing write or terminator shows up
// as X characters in new_fw. It is copied only when a file came back, so rows without a file say
// nothing about the buffer's content.
lookup_result lookup(const std::string& text, const char* model, const char* fw) {
  lookup_result r;
  char new_fw[CFS_NEW_FW_SIZE];
  std::memset(new_fw, 'X', sizeof new_fw);
  // The error code is shared state that outlives a call. Setting it to -1 keeps the result of an
  // earlier lookup from standing in for this one.
  cfs_error = -1;
  c_string file = find_cfs_entry(text.c_str(), model, fw, new_fw);
  r.code = cfs_last_error();
  if (file) {
    r.file = file.get();
    // strnlen bounds the read at the buffer size: if the lookup wrote no terminator, the string
    // would be 47 characters long instead of running past the array.
    r.new_fw.assign(new_fw, strnlen(new_fw, sizeof new_fw));
  }
  return r;
}

// One row: rule text, the drive's model and running revision, and the three expected results. file
// and new_fw are "" when no file is expected. The pointers are not owned, so what they point to
// must outlive the row.
struct lookup_case {
  const char* name;
  std::string text;
  const char* model;
  const char* fw;
  int code;
  const char* file;
  const char* new_fw;
};

// The two sides of the length limit: 46 characters plus the terminator fill the 47-byte buffer, 47
// characters are one too many. Both live at namespace scope because rows keep F46.c_str() and not
// a copy.
const std::string F46(46, 'N');
const std::string F47(47, 'N');

// Rows that share a text or differ in one detail belong together: the mixed line-end text is
// looked up for KV1, KV2 and KV3 to show that each kind of line end separates lines. The outcome
// rows pin the order of the checks. With KV1;A;f.bin;B* and a drive at B2, field 4 takes the
// running revision, so the answer is "up to date" although field 2 does not match. A malformed
// line counts only if it comes before the deciding line.
std::vector<lookup_case> lookup_cases() {
  return {
      // Lines, blanks and comments.
      {"empty text", "", "KV1", "A", CFS_NO_MATCH, "", ""},
      {"blanks and comments only", " \t\n\r\n# one\n\v\n  # two\r\n# last", "KV1", "A",
       CFS_NO_MATCH, "", ""},
      {"comment on the last line, no line end", "ZZ;A;f.bin;B\n# the end", "KV1", "A",
       CFS_MODEL_MISMATCH, "", ""},
      {"found", "KV1;A;f.bin;B", "KV1", "A", CFS_OK, "f.bin", "B"},
      {"leading blanks and vertical tab", "\n \t\v KV1;A;f.bin;B\n", "KV1", "A", CFS_OK, "f.bin",
       "B"},
      {"form feed is not a blank", "\fKV1;A;f.bin;B", "KV1", "A", CFS_MODEL_MISMATCH, "", ""},
      {"LF, CR and CR LF mixed, first line", "KV0;A;a;B\r\nKV1;A;b;C\rKV2;A;c;D\n\r\nKV3;A;d;E",
       "KV1", "A", CFS_OK, "b", "C"},
      {"LF, CR and CR LF mixed, last line", "KV0;A;a;B\r\nKV1;A;b;C\rKV2;A;c;D\n\r\nKV3;A;d;E",
       "KV3", "A", CFS_OK, "d", "E"},
      {"LF, CR and CR LF mixed, middle line", "KV0;A;a;B\r\nKV1;A;b;C\rKV2;A;c;D\n\r\nKV3;A;d;E",
       "KV2", "A", CFS_OK, "c", "D"},
      // Fields.
      {"one field", "KV1", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"two fields", "KV1;A", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"three fields", "KV1;A;f.bin", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"three fields, line end after them", "KV1;A;f.bin\nKV1;A;g.bin;B", "KV1", "A",
       CFS_ERR_SYNTAX, "", ""},
      {"empty field 4 closed", "KV1;A;f.bin;", "KV1", "A", CFS_OK, "f.bin", ""},
      {"five and more fields", "KV1;A;f.bin;B;extra;more", "KV1", "A", CFS_OK, "f.bin", "B"},
      {"'#' in field 1", "KV#1;A;f.bin;B", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"'#' in field 2", "KV1;A #x;f.bin;B", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"'#' in field 3", "KV1;A;f.bin # x;B", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"remark behind field 4 is part of it", "KV1;A;f.bin;B # new", "KV1", "A", CFS_OK, "f.bin",
       "B # new"},
      {"'#' before ';' in field 4 runs to the line end", "KV1;A;f.bin;B#x;y", "KV1", "A", CFS_OK,
       "f.bin", "B#x;y"},
      {"';' before '#' ends field 4", "KV1;A;f.bin;B;#x", "KV1", "A", CFS_OK, "f.bin", "B"},
      {"blanks trimmed, inner blanks kept", "\t KV 1 \t; A ;\tmy file.bin\t; B 2 \t", "KV 1", "A",
       CFS_OK, "my file.bin", "B 2"},
      {"blank field 2 is absent: nothing recorded", "KV1; \t ;f.bin;B", "KV1", "A", CFS_NO_MATCH,
       "", ""},
      {"absent field 1 matches nothing, records nothing", " ;A;f.bin;B", "KV1", "A", CFS_NO_MATCH,
       "", ""},
      {"absent field 1 and a model mismatch", " ;A;f.bin;B\nZZ;A;f.bin;B", "KV1", "A",
       CFS_MODEL_MISMATCH, "", ""},
      {"all fields absent", ";;;", "KV1", "A", CFS_NO_MATCH, "", ""},
      {"field 4 absent leaves an empty pattern", "KV1;A;f.bin; \t", "KV1", "A", CFS_OK, "f.bin",
       ""},
      // Patterns.
      {"wildcards", "KV1*;A?;f.bin;B*", "KV1000", "A1", CFS_OK, "f.bin", "B*"},
      {"case matters", "kv1;A;f.bin;B", "KV1", "A", CFS_MODEL_MISMATCH, "", ""},
      {"one-pass matcher refuses what backtracking would take", "KV*00;A;f.bin;B", "KV1000", "A",
       CFS_MODEL_MISMATCH, "", ""},
      // Outcomes.
      {"up to date even when field 2 does not match", "KV1;A;f.bin;B*", "KV1", "B2", CFS_UP_TO_DATE,
       "", ""},
      {"up to date before the current revision", "KV1;*;f.bin;B*", "KV1", "B1", CFS_UP_TO_DATE, "",
       ""},
      {"model matched, field 3 absent: nothing recorded", "KV1;A; ;B\nZZ;A;f.bin;B", "KV1", "A",
       CFS_NO_MATCH, "", ""},
      {"model matched, field 2 absent, then a mismatch", "KV1; ;f.bin;B\nZZ;A;f.bin;B", "KV1", "A",
       CFS_NO_MATCH, "", ""},
      {"earlier of two fitting lines decides", "KV1;A;first.bin;B\nKV1;A;second.bin;C", "KV1", "A",
       CFS_OK, "first.bin", "B"},
      {"earlier up-to-date line decides", "KV1;X;f1.bin;A\nKV1;A;f2.bin;B", "KV1", "A",
       CFS_UP_TO_DATE, "", ""},
      {"revision mismatch among model mismatches", "ZZ;A;f.bin;B\nKV1;Q;f.bin;B\nYY;A;f.bin;B",
       "KV1", "A", CFS_FW_MISMATCH, "", ""},
      {"revision mismatch first, model mismatch after", "KV1;Q;f.bin;B\nZZ;A;f.bin;B", "KV1", "A",
       CFS_FW_MISMATCH, "", ""},
      {"every model mismatches", "ZZ;A;f.bin;B\nYY*;A;f.bin;B", "KV1", "A", CFS_MODEL_MISMATCH, "",
       ""},
      {"malformed line after the deciding line unnoticed", "KV1;A;f.bin;B\nbroken\n", "KV1", "A",
       CFS_OK, "f.bin", "B"},
      {"malformed line before the deciding line", "broken\nKV1;A;f.bin;B\n", "KV1", "A",
       CFS_ERR_SYNTAX, "", ""},
      {"malformed line after an up-to-date line unnoticed", "KV1;A;f.bin;B\nbroken", "KV1", "B",
       CFS_UP_TO_DATE, "", ""},
      // Field 4 and the 47-byte buffer.
      {"field 4 of 46 characters", "KV1;A;f.bin;" + F46, "KV1", "A", CFS_OK, "f.bin", F46.c_str()},
      {"field 4 of 47 characters", "KV1;A;f.bin;" + F47, "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"field 4 of 46 characters and trailing blanks", "KV1;A;f.bin; " + F46 + " \t ", "KV1", "A",
       CFS_OK, "f.bin", F46.c_str()},
      {"field 4 of 47 characters on a line that does not apply",
       "ZZ;A;f.bin;" + F47 + "\nKV1;A;f.bin;B", "KV1", "A", CFS_ERR_SYNTAX, "", ""},
      {"field 4 of 47 characters after the deciding line", "KV1;A;f.bin;B\nZZ;A;f.bin;" + F47,
       "KV1", "A", CFS_OK, "f.bin", "B"},
  };
}

}  // namespace

TEST(CfsLookup, Table) {
  for (const lookup_case& c : lookup_cases()) {
    SCOPED_TRACE(c.name);
    const lookup_result r = lookup(c.text, c.model, c.fw);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.new_fw, c.new_fw);
  }
}

// A null text must not touch the code: the read error set beforehand is still there afterwards, so
// a caller can pass on the null text of a failed load and report the original cause. A null model
// is treated as one that the pattern does not take, which makes the complete line a model
// mismatch.
TEST(CfsLookup, NullTextLeavesTheCodeAndNullModelMatchesNothing) {
  char new_fw[CFS_NEW_FW_SIZE] = {};
  cfs_error = CFS_ERR_READ;
  EXPECT_EQ(find_cfs_entry(nullptr, "KV1", "A", new_fw), nullptr);
  EXPECT_EQ(cfs_last_error(), CFS_ERR_READ);

  const lookup_result r = lookup("KV1;A;f.bin;B", nullptr, "A");
  EXPECT_EQ(r.code, CFS_MODEL_MISMATCH);
}

// Field 4 fills exactly its 47 bytes, never a byte more.
TEST(CfsLookup, NewRevisionStaysInsideTheCallersBuffer) {
  // The longest field that fits, a short one and an empty one, so the terminator lands on the last
  // byte, in the middle and on the first byte.
  for (const std::string& f4 : {F46, std::string("B"), std::string()}) {
    SCOPED_TRACE("field 4 of " + std::to_string(f4.size()));
    // The 16 bytes behind the 47 are guards: they keep their 'Z' unless the lookup writes past the
    // size it was promised.
    std::array<char, CFS_NEW_FW_SIZE + 16> buf;
    buf.fill('Z');
    const std::string text = "KV1;A;f.bin;" + f4;
    c_string file = find_cfs_entry(text.c_str(), "KV1", "A", buf.data());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(buf.data()), f4);
    for (std::size_t i = CFS_NEW_FW_SIZE; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << i;
  }
}

// Rule lines beyond the 512th decide and count like the others.
TEST(CfsLookup, LinesBeyondThe512th) {
  struct item {
    const char* name;
    std::size_t marked_line;  // 1-based
    std::string marked;
    int code;
    const char* file;
  };
  const item items[] = {
      {"line 580 records 8", 580, "KV1;Q;f.bin;B", CFS_FW_MISMATCH, ""},
      {"line 590 decides", 590, "KV1;A;late.bin;B", CFS_OK, "late.bin"},
      {"line 599 is up to date", 599, "KV1;Q;late.bin;A", CFS_UP_TO_DATE, ""},
      {"line 560 matches the model only", 560, "KV1; ;late.bin;B", CFS_NO_MATCH, ""},
      {"line 600 malformed", 600, "KV1;A", CFS_ERR_SYNTAX, ""},
      {"no line matches", 0, "", CFS_MODEL_MISMATCH, ""},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    std::string text = "# 600 rule lines\n";
    for (std::size_t line = 1; line <= 600; ++line) {
      text += line == it.marked_line ? it.marked : "ZZ" + std::to_string(line) + ";A;f.bin;B";
      text += "\n";
    }
    const lookup_result r = lookup(text, "KV1", "A");
    EXPECT_EQ(r.code, it.code);
    EXPECT_EQ(r.file, it.file);
  }
}

// The outcome table walk, done literally over generated rules (at most 512
// lines), against the lookup.
TEST(CfsLookup, NoMatchCodesFollowTheOutcomeTableWalk) {
  // An empty string stands for an absent field. The three separators are written regardless, so a
  // generated line has four fields and a syntax error cannot occur.
  struct row {
    std::string f[4];
  };
  const char* models[] = {"", "KV1", "KV1*", "ZZ", "YY?"};
  const char* fws[] = {"", "A", "A*", "Q"};
  const char* files[] = {"", "f.bin"};
  const char* new_fws[] = {"", "B*", "A?"};
  // The fixed seed and plain gen() % n give the same rules on every standard library, which the
  // standard's distributions would not guarantee. A failure can thus be repeated.
  std::mt19937 gen(42);
  for (int round = 0; round < 400; ++round) {
    // The first 390 rounds stay at 1 to 8 lines, where single outcomes are likely to survive. The
    // last ten go up to 512, the size of the table below, which must not be exceeded.
    const std::size_t count = 1 + gen() % (round < 390 ? 8 : 512);
    std::vector<row> rows(count);
    std::string text;
    for (row& r : rows) {
      r.f[0] = models[gen() % 5];
      r.f[1] = fws[gen() % 4];
      r.f[2] = files[gen() % 2];
      r.f[3] = new_fws[gen() % 3];
      text += r.f[0] + ";" + r.f[1] + ";" + r.f[2] + ";" + r.f[3] + "\n";
    }
    // Drive KV1 running revision A1 (A* matches, A and Q do not).
    std::array<int, 512> table{};
    // Set as soon as one field 1 takes KV1, even if the rest of that line is incomplete. From then
    // on the recorded 7s no longer lead to a model mismatch.
    bool flag = false;
    int expected = CFS_NO_MATCH;
    // Leaving the initial value ends the walk, so the first deciding line wins.
    for (std::size_t i = 0; i < rows.size() && expected == CFS_NO_MATCH; ++i) {
      const row& r = rows[i];
      const bool m1 = !r.f[0].empty() && cfs_match(r.f[0].c_str(), "KV1");
      const bool m2 = !r.f[1].empty() && cfs_match(r.f[1].c_str(), "A1");
      flag = flag || m1;
      if (m1 && !r.f[1].empty() && !r.f[2].empty()) {
        // Field 4 is tried before field 2. For KV1;A*;f.bin;A? and revision A1 both match, and the
        // result is "up to date", not a file to load.
        if (!r.f[3].empty() && cfs_match(r.f[3].c_str(), "A1")) {
          expected = CFS_UP_TO_DATE;
        } else if (m2) {
          expected = CFS_OK;
        } else {
          table[i] = 8;
        }
      } else if (!r.f[0].empty() && !m1) {
        table[i] = 7;
      }
    }
    if (expected == CFS_NO_MATCH) {
      // An 8 can only be stored after flag was set, so 7s and 8s do not compete. For ZZ;A;f.bin;B*
      // followed by KV1;Q;f.bin;B* the table holds 7, 8 with flag set: the 7 is passed over and
      // the 8 gives CFS_FW_MISMATCH.
      for (int entry : table) {
        if (entry == 7 && !flag) {
          expected = CFS_MODEL_MISMATCH;
          break;
        }
        if (entry == 8) expected = CFS_FW_MISMATCH;
      }
    }
    SCOPED_TRACE(text);
    EXPECT_EQ(lookup(text, "KV1", "A1").code, expected);
  }
}

// ---- the whole-text check -------------------------------------------------------

struct check_case {
  const char* name;
  std::string text;
  int result;                       // 0 or -1
  int code;                         // cfs_error afterwards (untouched: -1)
  std::vector<std::string> images;  // field 3 of each rule line, in line order
};

// A malformed line is found wherever it stands, also behind the line that
// would decide a lookup; the images are every rule's field 3.
TEST(CfsCheck, Table) {
  const std::vector<check_case> cases = {
      {"empty text", "", 0, -1, {}},
      {"comments and blanks", "# a\n\n  # b\r\n", 0, -1, {}},
      {"rules, each image in line order",
       "KV1;A;a.bin;B\nKV2;*;dir/b.lod;C\r\nKV3;A;a.bin;D",
       0,
       -1,
       {"a.bin", "dir/b.lod", "a.bin"}},
      {"fields trimmed, empty field 3 names nothing",
       "KV1;A; \t f.bin \t;B\nKV2;A;;B\n;;g.bin;",
       0,
       -1,
       {"f.bin", "g.bin"}},
      {"malformed first line", "KV1;A\nKV2;A;f.bin;B", -1, CFS_ERR_SYNTAX, {}},
      {"malformed line behind a deciding one",
       "KV1;A;f.bin;B\nKV2;A;g.bin",
       -1,
       CFS_ERR_SYNTAX,
       {}},
      {"'#' in field 3 on the last line", "KV1;A;f.bin;B\nKV2;A;g#.bin;B", -1, CFS_ERR_SYNTAX, {}},
      {"field 4 of 47 characters behind a deciding line",
       "KV1;A;f.bin;B\nZZ;A;f.bin;" + F47,
       -1,
       CFS_ERR_SYNTAX,
       {}},
      {"field 4 of 46 characters", "KV1;A;f.bin;" + F46, 0, -1, {"f.bin"}},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> images;
    cfs_error = -1;
    EXPECT_EQ(cfs_check_rules(c.text.c_str(), &images), c.result);
    EXPECT_EQ(cfs_error, c.code);
    if (c.result == 0) {
      EXPECT_EQ(images, c.images);
    }
  }
  cfs_error = CFS_ERR_READ;
  EXPECT_EQ(cfs_check_rules(nullptr, nullptr), -1);
  EXPECT_EQ(cfs_last_error(), CFS_ERR_READ);
}

// The check reads lines as the lookup does: a text the lookup finds a
// syntax error in is refused by the check, and a text the check takes never
// gives a lookup a syntax error.
TEST(CfsCheck, AgreesWithTheLookup) {
  for (const lookup_case& c : lookup_cases()) {
    SCOPED_TRACE(c.name);
    const bool well_formed = cfs_check_rules(c.text.c_str(), nullptr) == 0;
    cfs_error = 0;
    if (c.code == CFS_ERR_SYNTAX) {
      EXPECT_FALSE(well_formed);
    }
    if (well_formed) {
      EXPECT_NE(lookup(c.text, c.model, c.fw).code, CFS_ERR_SYNTAX);
    }
  }
}
