// The ucodepush-cfs program, run as a user runs it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cfs/cfs_write.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"

namespace {

process_result tool(std::vector<std::string> args) {
  args.insert(args.begin(), UCODEPUSH_CFS_TOOL);
  return run_process({.argv = args});
}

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
  const process_result d =
      run_process({.argv = {OPENSSL_PROGRAM, "enc", "-d", "-des-ede3-cfb", "-K", CFS_KEY_HEX, "-iv",
                            CFS_IV_HEX, "-in", cfs, "-out", dir.file("plain.bin")}});
  EXPECT_EQ(d.code, 0) << d.err;
  std::vector<std::uint8_t> plain = read_file_bytes(dir.file("plain.bin"));
  if (plain_out != nullptr) *plain_out = plain;
  // The last byte counts the pad; what is left must be exactly one member.
  if (plain.empty() || plain.back() > plain.size()) {
    ADD_FAILURE() << "no pad count";
    return {};
  }
  plain.resize(plain.size() - plain.back());
  const process_result z = run_process(
      {.argv = {GZIP_PROGRAM, "-dc"}, .stdin_text = std::string(plain.begin(), plain.end())});
  EXPECT_EQ(z.code, 0) << z.err;
  return z.out;
}

const std::string RULES =
    "# KV100 family\n"
    "KV100*;A1*;fw/kv100_b2.bin;B2*\r\n"
    "KV200*;*;fw/kv200_c3.bin;C3 # remark\n"
    "\n"
    "KV300*;D?;fw/kv300.bin;D9\r";

}  // namespace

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
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"plain.bin", "rules.cfs", "rules.txt"}))
        << "temporary file left behind";
  }
}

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
    ASSERT_GT(plain.size(), n);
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
  ASSERT_EQ(cfs_pack(text, 4, image), 0);
  write_file(dir.file("rules.cfs"), image);

  const auto expected = [](const std::string& name, const std::string& dir_prefix) {
    const std::string p = name + ":";
    return p + "3: warning: firmware file " + dir_prefix + "fw/gone.bin does not exist\n" + p +
           "4: fewer than four fields (field 2 not closed by ';')\n" + p +
           "5: '#' inside field 3 (only field 4 may hold a '#' remark)\n" + p +
           "6: warning: rule never chosen: line 2 has the same model and current-revision "
           "patterns\n" +
           p + "7: warning: firmware file " + dir_prefix + "fw/adir.bin is not a regular file\n" +
           p + "8: field 4 longer than 46 characters\n" + p +
           "9: warning: no new-revision pattern (field 4): a download by this rule can never be "
           "verified\n";
  };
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
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"pack", "only-one"},
      {"pack", "a", "b", "c"},
      {"pack", "--pad", "0", "a", "b"},
      {"pack", "--pad", "256", "a", "b"},
      {"pack", "--pad", "7x", "a", "b"},
      {"pack", "a", "b", "--pad"},
      {"pack", "--firmware-dir", "d", "a", "b"},
      {"unpack"},
      {"unpack", "-x", "a"},
      {"check"},
      {"check", "--pad", "3", "a"},
      {"lookup", "a", "KV1"},
      {"lookup", "a", "KV1", "A", "extra"},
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
