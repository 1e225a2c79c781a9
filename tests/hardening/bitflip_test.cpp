// Damaged rules files: every bit (or, for a large file, every byte) of a
// sample CFS flipped in turn, and the file cut short at every length. Each
// variant must load to the original rule text or fail with code 4; it must
// never crash and never give another text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "cfs_write/cfs_write.h"

namespace {

const char* const RULES =
    "# model ; current revision ; image ; new revision\n"
    "KV1000*;  KV01*  ; kv1000_v2.lod ; KV02*\n"
    "KV2000?X;*;kv2000.lod;2.0.*\r\n"
    "\t\n"
    "KV3000;1.2.3.4.AB;kv3000.lod;1.2.3.5.*;remark\r"
    "KV4000;A?C*D;kv4000.lod;  # new revision with a remark\n";

std::string many_rules() {
  std::string t = "# generated fleet rules\n";
  for (int i = 0; i < 600; ++i) {
    t += "KV" + std::to_string(1000 + i) + "-*;KV0" + std::to_string(i % 7) + "*;images/kv" +
         std::to_string(1000 + i) + "_" + std::to_string(i * 37 % 101) + ".lod;KV1" +
         std::to_string(i % 9) + "*\n";
  }
  return t;
}

enum sweep_step { EVERY_BIT, EVERY_BYTE };

struct damage_case {
  const char* name;
  std::string text;
  int pad;  // pad length, or 0 for the writer's own
  sweep_step step;
};

// Test names already say which row ran; print only that on a failure.
void PrintTo(const damage_case& c, std::ostream* os) {
  *os << c.name;
}

// What one load gave: the text, or the error code.
struct load_outcome {
  bool loaded = false;
  std::string text;
  int code = 0;
};

class DamagedCfs : public testing::TestWithParam<damage_case> {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "hardening_damaged_" + std::to_string(getpid()) + ".cfs";
    const damage_case& c = GetParam();
    std::vector<std::uint8_t> gz;
    ASSERT_EQ(cfs_gzip(c.text, gz), 0);
    const std::uint8_t pad =
        c.pad == 0 ? cfs_default_pad(gz.size()) : static_cast<std::uint8_t>(c.pad);
    ASSERT_EQ(cfs_pack(c.text, pad, file_), 0);
    ASSERT_FALSE(file_.empty());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  load_outcome load(const std::vector<std::uint8_t>& bytes) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      EXPECT_TRUE(out.good()) << "cannot write " << path_;
    }
    cfs_error = 0;
    c_string text = load_cfs(path_.c_str());
    load_outcome o;
    o.code = cfs_last_error();
    if (text) {
      o.loaded = true;
      o.text = text.get();
    }
    return o;
  }

  // The one rule for every damaged variant.
  void expect_original_or_code_4(const load_outcome& o, const std::string& what) {
    if (o.loaded) {
      EXPECT_EQ(o.text, GetParam().text) << what << " loaded another text";
      EXPECT_EQ(o.code, 0) << what;
    } else {
      EXPECT_EQ(o.code, CFS_ERR_DECRYPT) << what;
    }
  }

  std::string path_;
  std::vector<std::uint8_t> file_;
};

TEST_P(DamagedCfs, EveryFlipLoadsTheTextOrFailsWithCode4) {
  const load_outcome intact = load(file_);
  ASSERT_TRUE(intact.loaded) << "the undamaged file must load (code " << intact.code << ")";
  ASSERT_EQ(intact.text, GetParam().text);

  const bool bits = GetParam().step == EVERY_BIT;
  int refused = 0;
  for (std::size_t i = 0; i < file_.size(); ++i) {
    for (int b = 0; b < (bits ? 8 : 1); ++b) {
      std::vector<std::uint8_t> damaged = file_;
      damaged[i] ^= bits ? static_cast<std::uint8_t>(1u << b) : std::uint8_t{0xFF};
      const load_outcome o = load(damaged);
      if (!o.loaded) ++refused;
      expect_original_or_code_4(o, "byte " + std::to_string(i) + " bit " + std::to_string(b));
      if (HasFailure()) return;  // one report is enough
    }
  }
  // Damage inside the compressed body is caught by the gzip checks.
  EXPECT_GT(refused, 0);
}

TEST_P(DamagedCfs, EveryTruncationLoadsTheTextOrFailsWithCode4) {
  for (std::size_t len = 0; len < file_.size(); ++len) {
    const std::vector<std::uint8_t> cut(file_.begin(),
                                        file_.begin() + static_cast<std::ptrdiff_t>(len));
    const load_outcome o = load(cut);
    expect_original_or_code_4(o, "cut to " + std::to_string(len) + " bytes");
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, DamagedCfs,
    testing::Values(damage_case{"rules_pad_1", RULES, 1, EVERY_BIT},
                    damage_case{"rules_writer_pad", RULES, 0, EVERY_BIT},
                    damage_case{"rules_pad_255", RULES, 255, EVERY_BIT},
                    damage_case{"empty_text", "", 0, EVERY_BIT},
                    damage_case{"text_of_1024_bytes", std::string(1023, 'k') + "\n", 0, EVERY_BIT},
                    damage_case{"large_rules_every_byte", many_rules(), 0, EVERY_BYTE}),
    [](const testing::TestParamInfo<damage_case>& i) { return std::string(i.param.name); });

}  // namespace
