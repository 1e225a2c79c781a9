// The ucodepush-cfs program, run as a user runs it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cfs_write/cfs_write.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"

namespace {

// Runs the built packing tool as a child process on files in scratch directories and checks its
// exit code, both outputs and what it leaves on disk. Arguments go through tool(), which puts the
// program's path in front. Packed files are compared with cfs_pack called in this process, or are
// read back by independent_unpack. Variables for the child are set in this process by
// tool_with_env and put back afterwards, because run_process copies this process's environment
// when it is given none. Each test makes its own scratch directory, so the tests can run in any
// order.
process_result tool(std::vector<std::string> args) {
  args.insert(args.begin(), UCODEPUSH_CFS_TOOL);
  return run_process({.argv = args});
}

// Takes the entries directly in the directory, hidden ones included, so a temporary file whose
// name begins with a dot shows up too. A set makes the comparison independent of the order in
// which the directory is read.
std::set<std::string> names_in(const scratch_dir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Deciphers with openssl and decompresses with gzip: both independent of
// this program.
std::string independent_unpack(const scratch_dir& dir, const std::string& cfs,
                               std::vector<std::uint8_t>* plain_out = nullptr) {
  // CFB is a stream mode, so openssl neither expects nor strips padding, and the pad bytes arrive
  // in plain.bin with the rest. That file stays in the scratch directory: a caller that lists
  // names afterwards must allow for it.
  const process_result d =
      run_process({.argv = {OPENSSL_PROGRAM, "enc", "-d", "-des-ede3-cfb", "-K", CFS_KEY_HEX, "-iv",
                            CFS_IV_HEX, "-in", cfs, "-out", dir.file("plain.bin")}});
  EXPECT_EQ(d.code, 0) << d.err;
  std::vector<std::uint8_t> plain = read_file_bytes(dir.file("plain.bin"));
  // Copied before the pad is cut off, so that a caller can look at the pad bytes themselves.
  if (plain_out != nullptr) *plain_out = plain;
  // The last byte counts the pad; what is left must be exactly one member.
  if (plain.empty() || plain.back() > plain.size()) {
    ADD_FAILURE() << "no pad count";
    return {};
  }
  // The count includes its own byte: a plaintext ending in 03 03 03 loses three bytes. The test
  // above must come first, since back() needs a byte to read and a count larger than the size
  // would make the subtraction wrap.
  plain.resize(plain.size() - plain.back());
  const process_result z = run_process(
      {.argv = {GZIP_PROGRAM, "-dc"}, .stdin_text = std::string(plain.begin(), plain.end())});
  // gzip ends with code 2 when it warns of garbage behind the member, so expecting 0 also notices
  // a pad that was cut too short.
  EXPECT_EQ(z.code, 0) << z.err;
  return z.out;
}

// Runs the tool with some variables added to its environment.
process_result tool_with_env(const std::vector<std::pair<std::string, std::string>>& env,
                             const std::vector<std::string>& args) {
  // An empty optional stands for a variable that was not set. It must be told apart from one set
  // to empty text, because the first is removed again and the second is written back. The names in
  // env must differ: a name given twice would be saved the second time with its new value, and
  // that value would be restored last.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    // The text is copied at once because the pointer from getenv may not outlive the setenv below.
    // For the same reason the last use of old comes before that call.
    saved.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    std::string v = value;
    // Sanitizer options form one list separated by colons, so the new one is added behind those
    // already set: a=1 becomes a=1:verify_asan_link_order=0. Replacing the value would drop the
    // options the test run was started with.
    if (name == "ASAN_OPTIONS" && old != nullptr) v = std::string(old) + ":" + v;
    setenv(name.c_str(), v.c_str(), 1);
  }
  // The dynamic loader reads LD_PRELOAD when a program starts, so setting it here affects the
  // child and not the test that is already running.
  const process_result r = tool(args);
  // Restored before the result is looked at, so that programs started later do not inherit the
  // preloaded library or the signal number.
  for (const auto& [name, old] : saved) {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  return r;
}

// Pack with the signal sig raised while the temporary file is written.
process_result pack_with_signal(int sig, const std::vector<std::string>& args) {
  // A tool built with AddressSanitizer refuses to start when another library is loaded ahead of
  // the sanitizer's runtime; verify_asan_link_order=0 turns that check off. The signal travels as
  // decimal text, so SIGINT becomes "2".
  return tool_with_env({{"LD_PRELOAD", SIGNAL_AT_FSYNC_LIBRARY},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                        {"UCP_TEST_SIGNAL_AT_FSYNC", std::to_string(sig)}},
                       args);
}

// Every name in the directory, hidden ones included, but the runner's.
std::set<std::string> all_names_in(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    const std::string n = e.path().filename().string();
    // rfind with position 0 can match at the start of the name and nowhere else, which makes it a
    // prefix test.
    if (n.rfind(".run.", 0) != 0) names.insert(n);
  }
  return names;
}

// The file type and, for a link, where it leads: what must not change.
std::string what_is(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, where stat would describe its target. A test can therefore tell
  // a link that was replaced by a file from one that was left in place.
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "link to " + std::filesystem::read_symlink(path, ec).string();
  }
  // st_mode holds the file type as well as the permission bits, so a change of either alters the
  // text. A regular file of mode 0644 gives "mode 33188", which is octal 100644. The contents are
  // not compared.
  return "mode " + std::to_string(st.st_mode);
}

// Mixes the three line endings, LF, CR LF and a lone CR, with a comment line and a blank one. The
// remark in the KV200 rule has no ';' in front of it and so belongs to field 4; the lookup test
// relies on that and expects "C3 # remark" back.
const std::string RULES =
    "# KV100 family\n"
    "KV100*;A1*;fw/kv100_b2.bin;B2*\r\n"
    "KV200*;*;fw/kv200_c3.bin;C3 # remark\n"
    "\n"
    "KV300*;D?;fw/kv300.bin;D9\r";

}  // namespace

// Packs each text, then unpacks it both with the tool and with the independent programs, and wants
// the same bytes back, so comments and line endings must survive. The directory is shared by all
// items: from the second one on, pack replaces the rules.cfs of the item before.
TEST(CfsTool, PackUnpackRoundTrip) {
  scratch_dir dir;
  struct item {
    const char* name;
    std::string text;
  };
  const item items[] = {
      {"rules with CR, LF and CR LF", RULES},
      {"empty text", ""},
      {"comments only", "# nothing yet\n# really\n"},
      {"many rules",
       [] {
         // Text of 300 rules, made by number: i = 7 gives KV7*;A*;fw/7.bin;B7.
         std::string s;
         for (int i = 0; i < 300; ++i) {
           s += "KV" + std::to_string(i) + "*;A*;fw/" + std::to_string(i) + ".bin;B" +
                std::to_string(i) + "\n";
         }
         return s;
       }()},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    write_file(dir.file("rules.txt"), it.text);
    const process_result p = tool({"pack", dir.file("rules.txt"), dir.file("rules.cfs")});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "");
    const auto image = read_file_bytes(dir.file("rules.cfs"));
    EXPECT_EQ(image.size() % 8, 0u) << "default pad makes whole blocks";

    const process_result u = tool({"unpack", dir.file("rules.cfs")});
    EXPECT_EQ(u.code, 0) << u.err;
    EXPECT_EQ(u.out, it.text);
    EXPECT_EQ(independent_unpack(dir, dir.file("rules.cfs")), it.text);
    // This has to come after independent_unpack, whose plain.bin is in the expected set.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"plain.bin", "rules.cfs", "rules.txt"}))
        << "temporary file left behind";
  }
}

// The pad count is one byte, so 1 and 255 are the ends of its range; HelpAndUsageErrors covers 0
// and 256, which lie just outside. The loop gives the option as --pad=N and the last call as two
// arguments, so both spellings are tried.
TEST(CfsTool, PackChosenPad) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  for (const char* pad : {"1", "200", "255"}) {
    SCOPED_TRACE(pad);
    const process_result p =
        tool({"pack", std::string("--pad=") + pad, dir.file("rules.txt"), dir.file("r.cfs")});
    ASSERT_EQ(p.code, 0) << p.err;
    std::vector<std::uint8_t> plain;
    EXPECT_EQ(independent_unpack(dir, dir.file("r.cfs"), &plain), RULES);
    const auto n = static_cast<std::size_t>(std::stoi(pad));
    // Stops here if the plaintext is not longer than the pad, since the iterator arithmetic below
    // would otherwise leave the vector.
    ASSERT_GT(plain.size(), n);
    // Every pad byte holds the count, not just the last: a pad of 200 is 200 bytes of value 200.
    EXPECT_EQ(std::vector<std::uint8_t>(plain.end() - static_cast<long>(n), plain.end()),
              std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(n)));
  }
  const process_result p = tool({"pack", "--pad", "3", dir.file("rules.txt"), dir.file("r.cfs")});
  EXPECT_EQ(p.code, 0) << p.err;
}

// A refusal names the lines and leaves OUT as it was, with no file behind.
TEST(CfsTool, PackRefusesAndLeavesOutAlone) {
  struct item {
    const char* name;
    std::string rules;  // content of rules.txt; written unless missing
    bool rules_missing;
    std::string out_name;  // relative to the scratch directory
    std::string err_part;
  };
  const item items[] = {
      {"malformed lines", "KV1;A;f;B\nKV2;A;f\nKV3;A#;f;B\n", false, "out.cfs",
       "rules.txt:2: fewer than four fields"},
      {"'#' in field 2", "KV1;A;f;B\nKV3;A#;f;B\n", false, "out.cfs",
       "rules.txt:2: '#' inside field 2"},
      {"field 4 too long", "KV1;A;f;" + std::string(47, 'x') + "\n", false, "out.cfs",
       "rules.txt:1: field 4 longer than 46 characters"},
      {"NUL byte", std::string("KV1;A;f;B\n\0KV2;A;f;B\n", 21), false, "out.cfs",
       "rules.txt:2: NUL byte"},
      {"no rules file", "", true, "out.cfs", "rules.txt: No such file or directory"},
      {"OUT is the rules file", "KV1;A;f;B\n", false, "rules.txt", "would replace the rules text"},
      {"OUT in a missing directory", "KV1;A;f;B\n", false, "no/such/dir/out.cfs",
       "No such file or directory"},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    scratch_dir dir;
    if (!it.rules_missing) write_file(dir.file("rules.txt"), it.rules);
    if (it.out_name == "out.cfs") write_file(dir.file("out.cfs"), "old content");
    const auto before = names_in(dir);
    // OUT in the missing directory has nothing to read, so empty text here means that there is no
    // old content to compare later. For that item the list of names shows that nothing was
    // created.
    const std::string out_before =
        it.out_name == "no/such/dir/out.cfs" ? "" : read_file(dir.file(it.out_name));

    const process_result p = tool({"pack", dir.file("rules.txt"), dir.file(it.out_name)});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find(it.err_part), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(names_in(dir), before);
    if (!out_before.empty()) {
      EXPECT_EQ(read_file(dir.file(it.out_name)), out_before);
    }
  }
}

// Both rules have the same model and current-revision patterns, so the first one wins and the
// second can never be chosen. That is a warning and not a refusal: the exit code is 0, and the
// packed text still holds both lines.
TEST(CfsTool, PackReplacesAnExistingFileAndWarnsAboutShadowedRules) {
  scratch_dir dir;
  write_file(dir.file("out.cfs"), "old content");
  write_file(dir.file("rules.txt"), "KV1;A*;f.bin;B\nKV1;A*;g.bin;C\n");
  const process_result p = tool({"pack", dir.file("rules.txt"), dir.file("out.cfs")});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_NE(p.err.find("rules.txt:2: warning: rule never chosen: line 1"), std::string::npos)
      << p.err;
  EXPECT_EQ(independent_unpack(dir, dir.file("out.cfs")), "KV1;A*;f.bin;B\nKV1;A*;g.bin;C\n");
}

TEST(CfsTool, UnpackErrorsInWords) {
  scratch_dir dir;
  write_file(dir.file("plain.txt"), RULES);
  write_file(dir.file("empty.cfs"), "");
  struct item {
    const char* name;
    std::string path;
    std::string err_part;
  };
  // The first two fail on opening, the last two on their content. Standard output must stay empty
  // each time, so that a caller who redirects it does not take an error for a rules text.
  const item items[] = {
      {"no such file", dir.file("missing.cfs"), "could not open"},
      {"a directory", dir.path.string(), "could not open"},
      {"a plain text", dir.file("plain.txt"), "could not decipher and decompress"},
      {"an empty file", dir.file("empty.cfs"), "could not decipher and decompress"},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    const process_result u = tool({"unpack", it.path});
    EXPECT_EQ(u.code, 1);
    EXPECT_EQ(u.out, "");
    EXPECT_NE(u.err.find(it.err_part), std::string::npos) << u.err;
  }
}

TEST(CfsTool, CheckReportsFindingsWithLineNumbers) {
  scratch_dir dir;
  std::filesystem::create_directories(dir.path / "fw");
  std::filesystem::create_directories(dir.path / "elsewhere" / "fw");
  // A directory named like an image: it exists, so it must be reported as not a regular file and
  // not as missing.
  std::filesystem::create_directories(dir.path / "fw" / "adir.bin");
  write_file(dir.file("fw/present.bin"), "image");
  write_file(dir.file("elsewhere/fw/gone.bin"), "image");
  const std::string text =
      "# line 1\n"
      "KV1;A;fw/present.bin;B\n"
      "KV2;A;fw/gone.bin;B\r\n"
      "KV3;A\n"
      "KV4;A;fw/present.bin # old;B\n"
      "KV1;A;fw/present.bin;C\r"
      "KV5;A;fw/adir.bin;B\n"
      "KV6;A;fw/present.bin;" +
      std::string(47, 'N') +
      "\n"
      "KV7;A;fw/present.bin;\n";
  write_file(dir.file("rules.txt"), text);
  std::vector<std::uint8_t> image;
  // Packed by the library call, because the tool's own pack refuses a text with malformed lines
  // and would write no file.
  ASSERT_EQ(cfs_pack(text, 4, image), 0);
  write_file(dir.file("rules.cfs"), image);

  // Builds the whole report, in line order, each finding led by the file name as it was given to
  // the tool. Without --firmware-dir, relative firmware paths are taken from the directory of the
  // rules file, hence the prefix.
  const auto expected = [](const std::string& name, const std::string& dir_prefix) {
    const std::string p = name + ":";
    return p + "3: warning: firmware file " + dir_prefix + "fw/gone.bin does not exist\n" + p +
           "4: fewer than four fields (field 2 not closed by ';')\n" + p +
           "5: '#' inside field 3 (a remark goes after a ';' behind field 4)\n" + p +
           "6: warning: rule never chosen: line 2 has the same model and current-revision "
           "patterns\n" +
           p + "7: warning: firmware file " + dir_prefix + "fw/adir.bin is not a regular file\n" +
           p + "8: field 4 longer than 46 characters\n" + p +
           "9: warning: no new-revision pattern (field 4): a download by this rule can never be "
           "verified\n";
  };
  // check accepts a plain text and a packed file alike, and must report the same lines for both.
  // The findings are its result and go to standard output, so standard error stays empty even
  // though the exit code is 1.
  for (const char* name : {"rules.txt", "rules.cfs"}) {
    SCOPED_TRACE(name);
    const process_result c = tool({"check", dir.file(name)});
    EXPECT_EQ(c.code, 1) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out, expected(dir.file(name), dir.path.string() + "/"));
  }
  // With another firmware directory, other files are missing.
  const std::string elsewhere = dir.file("elsewhere");
  const process_result c = tool({"check", "--firmware-dir", elsewhere, dir.file("rules.cfs")});
  EXPECT_EQ(c.code, 1);
  for (const char* part : {":2: warning: firmware file ", ":6: warning: firmware file ",
                           ":7: warning: firmware file ", ":9: warning: firmware file "}) {
    EXPECT_NE(c.out.find(part), std::string::npos) << part << "\n" << c.out;
  }
  EXPECT_EQ(c.out.find("gone.bin"), std::string::npos) << c.out;
}

TEST(CfsTool, CheckCleanAndUnreadableFiles) {
  scratch_dir dir;
  std::filesystem::create_directories(dir.path / "fw");
  write_file(dir.file("fw/a.bin"), "image");
  write_file(dir.file("clean.txt"), "# ok\nKV1;A;fw/a.bin;B\nKV2;A;fw/a.bin;C\n");
  const process_result ok = tool({"check", dir.file("clean.txt")});
  EXPECT_EQ(ok.code, 0) << ok.err << ok.out;
  // The comment line is not counted: three lines, two rules.
  EXPECT_EQ(ok.out, dir.file("clean.txt") + ": 2 rules, no findings\n");

  write_file(dir.file("junk.cfs"), std::vector<std::uint8_t>{0x00, 0x91, 0x25, 0xb9});
  const process_result junk = tool({"check", dir.file("junk.cfs")});
  EXPECT_EQ(junk.code, 1);
  EXPECT_NE(junk.err.find("neither a CFS file"), std::string::npos) << junk.err;

  const process_result missing = tool({"check", dir.file("missing.cfs")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("could not open"), std::string::npos) << missing.err;

  // --text reads a file as a rules text even when it is not ASCII.
  write_file(dir.file("utf8.txt"), "# caf\xc3\xa9\nKV1;A;fw/a.bin;B\n");
  EXPECT_EQ(tool({"check", dir.file("utf8.txt")}).code, 1);
  const process_result forced = tool({"check", "--text", dir.file("utf8.txt")});
  EXPECT_EQ(forced.code, 0) << forced.err << forced.out;
}

TEST(CfsTool, LookupOutcomesAndExitCodes) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  ASSERT_EQ(tool({"pack", dir.file("rules.txt"), dir.file("rules.cfs")}).code, 0);
  std::vector<std::uint8_t> image;
  // The tool would refuse to pack the line "broken", so the library call makes this file.
  ASSERT_EQ(cfs_pack("KV1;A;f.bin;B\nbroken\n", 1, image), 0);
  write_file(dir.file("broken.cfs"), image);

  struct item {
    const char* name;
    std::string cfs;
    const char* model;
    const char* fw;
    int exit_code;
    std::string out;
  };
  const std::string rules = dir.file("rules.cfs");
  const std::string broken = dir.file("broken.cfs");
  const item items[] = {
      {"found", rules, "KV100X", "A1x", 0,
       "firmware file: fw/kv100_b2.bin\nnew revision pattern: B2*\n"},
      {"found with a remark", rules, "KV200", "anything", 0,
       "firmware file: fw/kv200_c3.bin\nnew revision pattern: C3 # remark\n"},
      {"up to date", rules, "KV100X", "B2", 5, "up to date\n"},
      {"model matches no rule", rules, "KV999", "A1", 6, "model matches no rule\n"},
      {"firmware revision matches no rule", rules, "KV300", "E1", 7,
       "firmware revision matches no rule\n"},
      {"syntax error before the deciding line", broken, "KV2", "A", 1, ""},
      {"syntax error unnoticed after it", broken, "KV1", "A", 0,
       "firmware file: f.bin\nnew revision pattern: B\n"},
      {"no such file", dir.file("missing.cfs"), "KV1", "A", 1, ""},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    const process_result l = tool({"lookup", it.cfs, it.model, it.fw});
    EXPECT_EQ(l.code, it.exit_code) << l.err;
    EXPECT_EQ(l.out, it.out);
    // Both directions at once: a message on standard error exactly when the exit code is 1. The
    // other outcomes are answers, told apart by their codes and printed on standard output.
    EXPECT_EQ(l.err.empty(), it.exit_code != 1) << l.err;
  }
  // No rule applies: a rule matches the model but has no revision pattern.
  write_file(dir.file("open.txt"), "KV1; ;f.bin;B\n");
  ASSERT_EQ(tool({"pack", dir.file("open.txt"), dir.file("open.cfs")}).code, 0);
  const process_result none = tool({"lookup", dir.file("open.cfs"), "KV1", "A"});
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.out, "no rule applies\n");
}

TEST(CfsTool, HelpAndUsageErrors) {
  scratch_dir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"pack", "--help"}, {"-h"}}) {
    const process_result h = tool(args);
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.out.rfind("Usage: ucodepush-cfs", 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
  }
  // A pad must be plain decimal from 1 to 255: no sign, blank, exponent or leading zero, so 010
  // and 0255 are refused although their digits could be read as a number in range. An option given
  // twice is refused even with the same value. In lookup a dash word behind the first operand
  // counts as an operand, so "a KV1 A --" has four where three are wanted. Code 2 keeps these
  // mistakes apart from the 1 of a file that cannot be read.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"pack", "only-one"},
      {"pack", "a", "b", "c"},
      {"pack", "--pad", "0", "a", "b"},
      {"pack", "--pad", "256", "a", "b"},
      {"pack", "--pad", "7x", "a", "b"},
      {"pack", "--pad", " 7", "a", "b"},
      {"pack", "--pad", "7 ", "a", "b"},
      {"pack", "--pad", "+7", "a", "b"},
      {"pack", "--pad", "-7", "a", "b"},
      {"pack", "--pad", "010", "a", "b"},
      {"pack", "--pad", "0x7", "a", "b"},
      {"pack", "--pad", "1e2", "a", "b"},
      {"pack", "--pad", "", "a", "b"},
      {"pack", "--pad=", "a", "b"},
      {"pack", "--pad", "0255", "a", "b"},
      {"pack", "--pad", "3", "--pad", "3", "a", "b"},
      {"check", "--firmware-dir", "d", "--firmware-dir=e", "a"},
      {"pack", "a", "b", "--pad"},
      {"pack", "--firmware-dir", "d", "a", "b"},
      {"unpack"},
      {"unpack", "-x", "a"},
      {"check"},
      {"check", "--pad", "3", "a"},
      {"lookup", "a", "KV1"},
      {"lookup", "a", "KV1", "A", "extra"},
      {"lookup", "a", "KV1", "A", "--"},
      {"lookup", "--", "a", "KV1"},
      {"lookup", "a", "KV1", "-h", "x"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const process_result u = tool(args);
    EXPECT_EQ(u.code, 2);
    EXPECT_EQ(u.out, "");
    EXPECT_NE(u.err.find("Try 'ucodepush-cfs --help'"), std::string::npos) << u.err;
  }
}

// OUT must be a regular file, or lead to one: anything else is left as it
// is, with nothing written beside it.
TEST(CfsTool, PackRefusesAnOutThatIsNotARegularFile) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  // Nobody reads from this FIFO, so a tool that opened it for plain writing would block until
  // run_process killed it.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(dir.path / "adir");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  // Strictly less, so that one byte of the zeroed sun_path remains behind the copied path as its
  // terminator.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // A character device: as root, one made here (with the numbers of
  // /dev/null), so that a fault cannot replace a node of the system's /dev;
  // otherwise /dev/null itself, which only root could replace.
  std::string chardev = "/dev/null";
  if (geteuid() == 0) {
    chardev = dir.file("chardev");
    ASSERT_EQ(mknod(chardev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  }
  // A relative target is resolved from the directory of the link, so "fifo" means the one made
  // above. to-dangling reaches its missing file through a second link.
  std::filesystem::create_symlink("fifo", dir.path / "to-fifo");
  std::filesystem::create_symlink(chardev, dir.path / "to-chardev");
  std::filesystem::create_symlink("adir", dir.path / "to-dir");
  std::filesystem::create_symlink("nowhere.cfs", dir.path / "dangling");
  std::filesystem::create_symlink("dangling", dir.path / "to-dangling");

  struct item {
    std::string out;
    std::string err_part;
  };
  // The expected messages name the path as it was given, while the type is that of the file at the
  // end of the links. The last two end in a slash, which demands a directory: one exists, the
  // other does not.
  const item items[] = {
      {chardev, chardev + " is a character device, not a regular file: nothing written"},
      {dir.file("fifo"), "fifo is a FIFO, not a regular file"},
      {dir.file("adir"), "adir is a directory, not a regular file"},
      {dir.file("sock"), "sock is a socket, not a regular file"},
      {dir.file("to-fifo"), "to-fifo is a symbolic link to a FIFO, not a regular file"},
      {dir.file("to-chardev"), "to-chardev is a symbolic link to a character device"},
      {dir.file("to-dir"), "to-dir is a symbolic link to a directory"},
      {dir.file("dangling"), "dangling is a symbolic link to a file that does not exist"},
      {dir.file("to-dangling"), "to-dangling is a symbolic link to a file that does not exist"},
      {dir.file("adir") + "/", "adir/ is a directory"},
      {dir.file("new") + "/", "new/: Is a directory"},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.out);
    const auto names = all_names_in(dir.path.string());
    // to-dir leads into adir, so a stray temporary file could appear there instead of in the
    // scratch directory; both are listed before and after.
    const auto in_adir = all_names_in(dir.file("adir"));
    const std::string before = what_is(it.out);
    const process_result p = tool({"pack", dir.file("rules.txt"), it.out});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find(it.err_part), std::string::npos) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(what_is(it.out), before);
    EXPECT_EQ(all_names_in(dir.path.string()), names);
    EXPECT_EQ(all_names_in(dir.file("adir")), in_adir);
  }
  struct stat st {};
  ASSERT_EQ(lstat(chardev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  close(sock);
}

// A link is followed to the end, and the file it leads to is replaced in its
// own directory; the links stay as they were.
TEST(CfsTool, PackFollowsSymbolicLinksAndReplacesTheFileTheyLeadTo) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  std::filesystem::create_directories(dir.path / "sub");
  write_file(dir.file("sub/fleet-2026.cfs"), "old rules");
  // An unusual mode on purpose: with the common umask of 022 a new file would get 0644, so finding
  // 0640 afterwards shows that the mode was carried over.
  ASSERT_EQ(chmod(dir.file("sub/fleet-2026.cfs").c_str(), 0640), 0);
  std::filesystem::create_symlink("sub/fleet-2026.cfs", dir.path / "current.cfs");
  std::filesystem::create_symlink("current.cfs", dir.path / "fleet.cfs");
  // Completes a chain of three links: absolute.cfs, with a full path, leads to fleet.cfs, that to
  // current.cfs, and that to the file in sub.
  std::filesystem::create_symlink(dir.file("fleet.cfs"), dir.path / "absolute.cfs");
  const auto names = all_names_in(dir.path.string());

  for (const char* out : {"fleet.cfs", "absolute.cfs"}) {
    SCOPED_TRACE(out);
    // Old content again for each round, so that the second cannot pass on what the first one
    // packed.
    write_file(dir.file("sub/fleet-2026.cfs"), "old rules");
    const process_result p = tool({"pack", dir.file("rules.txt"), dir.file(out)});
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(what_is(dir.file("fleet.cfs")), "link to current.cfs");
    EXPECT_EQ(what_is(dir.file("current.cfs")), "link to sub/fleet-2026.cfs");
    EXPECT_EQ(independent_unpack(dir, dir.file("sub/fleet-2026.cfs")), RULES);
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("sub/fleet-2026.cfs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode of the replaced file is kept";
    auto now = all_names_in(dir.path.string());
    now.erase("plain.bin");
    EXPECT_EQ(now, names);
    // The listing of the scratch directory does not reach into sub, so this one checks that no
    // temporary file stayed beside the replaced file.
    EXPECT_EQ(all_names_in(dir.file("sub")), (std::set<std::string>{"fleet-2026.cfs"}));
  }
}

TEST(CfsTool, PackGivesANewFileTheModeTheUmaskLeaves) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new file must have 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(tool({"pack", dir.file("rules.txt"), dir.file("new.cfs")}).code, 0);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("new.cfs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  // A file that was there keeps its own mode.
  ASSERT_EQ(chmod(dir.file("new.cfs").c_str(), 0600), 0);
  ASSERT_EQ(tool({"pack", dir.file("rules.txt"), dir.file("new.cfs")}).code, 0);
  ASSERT_EQ(stat(dir.file("new.cfs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CfsTool, PackToStandardOutput) {
  scratch_dir dir;
  write_file(dir.file("rules.txt"), RULES);
  for (const std::vector<std::string>& pad : {std::vector<std::string>{}, {"--pad", "9"}}) {
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), pad.begin(), pad.end());
    args.insert(args.end(), {dir.file("rules.txt"), "-"});
    const auto names = all_names_in(dir.path.string());
    // The tool runs in the test's working directory.
    const bool dash_before = std::filesystem::exists("-");
    const process_result p = tool(args);
    if (!dash_before && std::filesystem::exists("-")) {
      std::filesystem::remove("-");
      ADD_FAILURE() << "wrote a file named '-'";
    }
    ASSERT_EQ(p.code, 0) << p.err;
    std::vector<std::uint8_t> want;
    // The form of cfs_pack without a count chooses the default pad, as the tool does without
    // --pad. Both sides must choose the same one for the bytes to agree.
    ASSERT_EQ(pad.empty() ? cfs_pack(RULES, want) : cfs_pack(RULES, 9, want), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(p.out.begin(), p.out.end()), want);
    EXPECT_EQ(all_names_in(dir.path.string()), names);
  }

  // Not onto a terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    const int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int err = open(dir.file("tty.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Every failure in the child ends in _exit, so that it never goes on as a second copy of the
    // test program. 127 differs from the 1 expected of the tool, so a failed start cannot pass for
    // a refusal.
    if (tty < 0 || err < 0 || dup2(tty, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execl(UCODEPUSH_CFS_TOOL, UCODEPUSH_CFS_TOOL, "pack", dir.file("rules.txt").c_str(), "-",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const int flags = fcntl(master, F_GETFL);
  // With nothing written, a blocking read could wait for ever. Non-blocking, it returns at once
  // with -1 or 0, while any output the child left in the terminal would give a positive count.
  ASSERT_EQ(fcntl(master, F_SETFL, flags | O_NONBLOCK), 0);
  char buf[256];
  EXPECT_LE(read(master, buf, sizeof buf), 0) << "nothing written to the terminal";
  EXPECT_NE(read_file(dir.file("tty.err")).find("standard output is a terminal"),
            std::string::npos);
  close(master);
}

namespace {

// rules.txt and an out.cfs of old content; the names then in the directory.
std::set<std::string> rules_and_old_out(const scratch_dir& dir) {
  write_file(dir.file("rules.txt"), RULES);
  write_file(dir.file("out.cfs"), "old content");
  return all_names_in(dir.path.string());
}

}  // namespace

// SIGINT, SIGTERM or SIGHUP while the temporary file is written: it is
// removed, OUT is as it was, and the signal ends the program.
TEST(CfsTool, InterruptedPackRemovesItsTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir dir;
    const auto names = rules_and_old_out(dir);
    const process_result p =
        pack_with_signal(sig, {"pack", dir.file("rules.txt"), dir.file("out.cfs")});
    // run_process reports 128 plus the signal number for a program that a signal ended: SIGINT is
    // 2, so 130 is expected.
    EXPECT_EQ(p.code, 128 + sig) << "ended by the signal; " << p.err;
    EXPECT_EQ(all_names_in(dir.path.string()), names);
    EXPECT_EQ(read_file(dir.file("out.cfs")), "old content");
  }
}

// SIGKILL leaves the temporary file; the next pack of the same OUT removes
// it, and only it: not one that a live run holds, not one of another OUT.
TEST(CfsTool, TemporaryFileOfAKilledPackIsRemovedByTheNext) {
  scratch_dir dir;
  const auto names = rules_and_old_out(dir);
  // SIGKILL cannot be caught, so the tool has no chance to tidy up, unlike with the three signals
  // of the test above.
  const process_result killed =
      pack_with_signal(SIGKILL, {"pack", dir.file("rules.txt"), dir.file("out.cfs")});
  EXPECT_EQ(killed.code, 128 + SIGKILL);
  EXPECT_EQ(read_file(dir.file("out.cfs")), "old content");
  std::set<std::string> left;
  for (const std::string& n : all_names_in(dir.path.string())) {
    if (names.count(n) == 0) left.insert(n);
  }
  // Must stop the test when it fails, since the next line takes the first element of the set.
  ASSERT_EQ(left.size(), 1u);
  const std::string stale = *left.begin();
  // The name is a dot, the name of OUT, a fixed marker and a varying end. A later run can tell
  // from it which OUT a leftover belongs to.
  EXPECT_EQ(stale.rfind(".out.cfs.ucodepush-cfs-", 0), 0u) << stale;

  // Beside it: a temporary file a running pack holds, one of another OUT,
  // and a file that only looks alike.
  const std::string held = dir.file(".out.cfs.ucodepush-cfs-Held01");
  write_file(held, "being written");
  const int lock = open(held.c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  // flock locks belong to the open file, so the tool, a separate process, finds this one taken,
  // and a read-only descriptor is enough to hold it. The descriptor stays open until the end of
  // the test, because closing it would release the lock.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  write_file(dir.file(".other.cfs.ucodepush-cfs-abc123"), "x");
  write_file(dir.file(".out.cfs.ucodepush-cfs-abc123.keep"), "x");

  const process_result next = tool({"pack", dir.file("rules.txt"), dir.file("out.cfs")});
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.err.find("removed " + dir.file(stale) + ", left behind by an interrupted run"),
            std::string::npos)
      << next.err;
  auto want = names;
  want.insert({".out.cfs.ucodepush-cfs-Held01", ".other.cfs.ucodepush-cfs-abc123",
               ".out.cfs.ucodepush-cfs-abc123.keep"});
  // Compared before independent_unpack runs, which would add plain.bin. Only the file of the
  // killed run is gone; the three put beside it remain.
  EXPECT_EQ(all_names_in(dir.path.string()), want);
  EXPECT_EQ(independent_unpack(dir, dir.file("out.cfs")), RULES);
  close(lock);
}

// Revisions (and models) can begin with '-': lookup takes them as they are.
TEST(CfsTool, LookupTakesOperandsThatBeginWithADash) {
  scratch_dir dir;
  write_file(dir.file("r.txt"), "KV1;-A*;f.bin;-B\nKV-x;*;g.bin;X\n");
  ASSERT_EQ(tool({"pack", dir.file("r.txt"), dir.file("r.cfs")}).code, 0);
  const std::string cfs = dir.file("r.cfs");
  struct item {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // Once the first operand is seen, even --help, -h and -- are plain text: --help is looked up as
  // a revision and gives 7, and -- matches the pattern * of KV-x. A leading -- is dropped. A model
  // that does not begin with KV gets its own code, 8, and not the 6 of a KV model without a rule.
  const item items[] = {
      {{cfs, "KV1", "-A01"}, 0, "firmware file: f.bin\nnew revision pattern: -B\n"},
      {{"--", cfs, "KV1", "-A01"}, 0, "firmware file: f.bin\nnew revision pattern: -B\n"},
      {{cfs, "KV1", "-B"}, 5, "up to date\n"},
      {{cfs, "KV1", "--help"}, 7, "firmware revision matches no rule\n"},
      {{cfs, "KV1", "-h"}, 7, "firmware revision matches no rule\n"},
      {{cfs, "KV-x", "--"}, 0, "firmware file: g.bin\nnew revision pattern: X\n"},
      {{cfs, "-h", "A"},
       8,
       "not looked up: ucodepush passes over a model that does not begin with KV\n"},
      {{cfs, "ST1000", "A"},
       8,
       "not looked up: ucodepush passes over a model that does not begin with KV\n"},
  };
  for (const item& it : items) {
    std::vector<std::string> args = {"lookup"};
    args.insert(args.end(), it.args.begin(), it.args.end());
    SCOPED_TRACE(args.back());
    const process_result l = tool(args);
    EXPECT_EQ(l.code, it.exit_code) << l.err;
    EXPECT_EQ(l.out, it.out);
    EXPECT_EQ(l.err, "");
  }
  const process_result help = tool({"lookup", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage: ucodepush-cfs", 0), 0u);
}

// Rules that do not do what they look like: warnings with the line and what
// the matcher does. They change neither the file pack writes nor a lookup.
TEST(CfsTool, CheckWarnsAboutRemarksAndPatternsAShellReadsOtherwise) {
  scratch_dir dir;
  // The image exists so that no warning about a missing firmware file mixes with those expected
  // here.
  write_file(dir.file("a.bin"), "image");
  const std::string text =
      "# fleet\n"
      "KV*00;A1;a.bin;B2 # from the 2026 round\n"
      "KV2;*?1;a.bin;B2;# a remark done right\n"
      "KV3;A1;a.bin;SN[12]*\n"
      "KV4*;A1;a.bin;B2\n";
  write_file(dir.file("rules.txt"), text);
  const std::string p = dir.file("rules.txt") + ":";
  const std::string want =
      p +
      "2: warning: model pattern \"KV*00\" does not match \"KV000\", which a shell pattern "
      "does: the matcher reads the text once and does not step back after a mismatch\n" +
      p +
      "2: warning: '#' in field 4: the remark is part of the new-revision pattern \"B2 # "
      "from the 2026 round\", so a drive that reports \"B2\" after the download fails "
      "verification and is never up to date (put ';' before a remark)\n" +
      p +
      "3: warning: current-revision pattern \"*?1\" does not match \"001\", which a shell "
      "pattern does: the matcher reads the text once and does not step back after a mismatch\n" +
      p +
      "4: warning: new-revision pattern \"SN[12]*\" does not match \"SN1\", which a shell "
      "pattern does: '[', ']' and '\\' are plain characters here, not a set or an escape\n";
  const process_result c = tool({"check", dir.file("rules.txt")});
  // For check even warnings alone give 1. pack below prints the same text on standard error but
  // ends with 0 and writes its file.
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, want);
  EXPECT_EQ(c.err, "");

  const process_result packed = tool({"pack", dir.file("rules.txt"), dir.file("rules.cfs")});
  EXPECT_EQ(packed.code, 0);
  EXPECT_EQ(packed.err, want);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(cfs_pack(text, image), 0);
  // Equal to what the library makes of the unchanged text, so neither the warnings nor the remark
  // altered the packed rules.
  EXPECT_EQ(read_file_bytes(dir.file("rules.cfs")), image);
  // KV100 does fit KV*00, as the star takes the 1, so the rule is chosen in spite of its warning,
  // and the remark comes back as part of the pattern.
  const process_result l = tool({"lookup", dir.file("rules.cfs"), "KV100", "A1"});
  EXPECT_EQ(l.out, "firmware file: a.bin\nnew revision pattern: B2 # from the 2026 round\n");
}
