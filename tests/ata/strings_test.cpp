// Text rules on IDENTIFY data that needs no drive: the trims, the ATA string
// rule, the model number and capacity, the full firmware revision, and the
// buffer-size refusals that come before any command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "build_config.h"
#include "identify_data.h"
#include "support/ata_disk.h"
#include "support/capture.h"

namespace {

using identify_data::block;

// ---- trims ---------------------------------------------------------------

enum trim_fn { RIGHT, LEFT, BOTH };

struct trim_case {
  trim_fn fn;
  std::string in;
  std::string want;
};

TEST(Trim, TableOfCharacterSets) {
  const trim_case cases[] = {
      {RIGHT, "", ""},
      {RIGHT, "    ", ""},
      {RIGHT, "ab \t\n\v\f\r", "ab"},
      {RIGHT, " ab", " ab"},
      {RIGHT, "ab\x85", "ab\x85"},  // bytes from 0x80 up are never white space
      {RIGHT, "ab\xa0", "ab\xa0"},
      {RIGHT, "a b  ", "a b"},
      {LEFT, "", ""},
      {LEFT, "  abcdef", "abcdef"},
      {LEFT, "\r ab", "\r ab"},  // CR is not in the leading set
      {LEFT, " \t\n\v\fx ", "x "},
      {LEFT, "   ", ""},
      {LEFT, "abc", "abc"},
      {BOTH, " \fx \r", "x"},
      {BOTH, "\r x \r", "\r x"},
      {BOTH, "\t\t", ""},
  };
  for (const trim_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fn " << c.fn << " on \"" << c.in << "\"");
    // Guard bytes on both sides catch a write outside the string.
    std::vector<char> buf(c.in.size() + 8, '#');
    std::memcpy(buf.data() + 4, c.in.c_str(), c.in.size() + 1);
    char* s = buf.data() + 4;
    if (c.fn == RIGHT) trim_right(s);
    if (c.fn == LEFT) trim_left(s);
    if (c.fn == BOTH) trim_both(s);
    EXPECT_EQ(std::string(s), c.want);
    EXPECT_EQ(std::string(buf.data(), 4), "####");
    EXPECT_EQ(std::string(buf.data() + 4 + c.in.size() + 1, 3), "###");
  }
  trim_right(nullptr);
  trim_left(nullptr);
  trim_both(nullptr);
}

TEST(AtaString, ExchangesEveryPairWhateverItHolds) {
  const std::uint8_t field[8] = {'B', 'A', 'D', 'C', 0x00, 'E', 'F', 0x00};
  char out[10];
  std::memset(out, '#', sizeof out);
  ata_string(out, field, 4);
  EXPECT_EQ(std::string(out, 10), std::string("ABCDE\0\0F##", 10));
}

// The serial number (words 10-19), the firmware revision (words 23-26) and
// the Trusted Computing bit (word 48 bit 0) come from their own words, by the
// string rule, and touch nothing beyond their field.
TEST(IdentifyFields, SerialRevisionAndTrustedComputing) {
  block id{};
  identify_data::put_serial(id, "S3XYZ 0001");
  identify_data::put_fw_rev(id, "KF02 A");
  identify_data::put_model(id, "NOT A SERIAL NOR A REVISION");
  char serial[IDENTIFY_SERIAL_LEN + 2];
  char revision[IDENTIFY_FW_REV_LEN + 2];
  std::memset(serial, '#', sizeof serial);
  std::memset(revision, '#', sizeof revision);
  identify_serial(id.data(), serial);
  identify_fw_revision(id.data(), revision);
  EXPECT_EQ(std::string(serial, sizeof serial), "S3XYZ 0001          ##");
  EXPECT_EQ(std::string(revision, sizeof revision), "KF02 A  ##");

  EXPECT_FALSE(identify_trusted_computing(id.data()));
  identify_data::put_word(id, 48, 0x4000);  // other bits of word 48 say nothing
  EXPECT_FALSE(identify_trusted_computing(id.data()));
  identify_data::put_word(id, 48, 0x0001);
  EXPECT_TRUE(identify_trusted_computing(id.data()));
  identify_data::put_word(id, 48, 0x0100);  // bit 8 is the high byte's bit 0
  EXPECT_FALSE(identify_trusted_computing(id.data()));
}

// ---- model number and capacity --------------------------------------------

struct model_case {
  const char* name;
  std::string text;  // in reading order, padded with spaces to 40
  std::string want;
};

TEST(ModelFromIdentify, TextRules) {
  const model_case cases[] = {
      {"abcd", "ABCD", "ABCD"},
      {"all_spaces", "", ""},
      {"form_feed_is_no_blank", "  \fMODEL", "\fMODEL"},
      {"trailing_form_feed_kept", "MODEL\f", "MODEL\f"},
      {"zero_byte_ends_text", std::string("AB\0CD", 5), "AB"},
      {"blank_set_both_ends", " \t\r\n\vST1000 DM\t\v\r\n", "ST1000 DM"},
      {"forty_characters", "0123456789ABCDEFGHIJ0123456789abcdefghij",
       "0123456789ABCDEFGHIJ0123456789abcdefghij"},
      {"high_bytes_kept", "\x85MODEL\xa0", "\x85MODEL\xa0"},
  };
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.name);
    block id{};
    identify_data::put_model(id, c.text);
    char pdata[48];
    std::memset(pdata, 'Z', sizeof pdata);
    std::uint64_t cap = 99;
    const int rc = model_from_identify(id.data(), pdata, sizeof pdata, &cap);
    EXPECT_EQ(rc, static_cast<int>(c.want.size()));
    EXPECT_EQ(std::string(pdata), c.want);
    // Everything behind the text is zero: nothing moved or trimmed is left.
    for (std::size_t i = c.want.size(); i < sizeof pdata; ++i) {
      ASSERT_EQ(pdata[i], 0) << "byte " << i;
    }
  }
}

TEST(ModelFromIdentify, FortyCharactersFitTheSmallestBuffer) {
  block id{};
  identify_data::put_model(id, "0123456789ABCDEFGHIJ0123456789abcdefghij");
  char pdata[41];
  std::memset(pdata, 'Z', sizeof pdata);
  std::uint64_t cap = 0;
  EXPECT_EQ(model_from_identify(id.data(), pdata, 41, &cap), 40);
  EXPECT_EQ(pdata[40], '\0');
  EXPECT_EQ(model_from_identify(id.data(), pdata, 40, &cap), -1);
}

struct capacity_case {
  std::uint16_t word83;
  std::uint32_t lba28;
  std::uint64_t lba48;
  std::uint64_t want;
};

TEST(ModelFromIdentify, CapacityFollowsWord83Bit10) {
  const capacity_case cases[] = {
      {0x4400, 0x0FFFFFFF, 0x1122334455667788ull, 0x1122334455667788ull},
      {0x0400, 0, 0x0000000074706DB0ull, 0x0000000074706DB0ull},
      {0x4000, 0x12345678, 0x99, 0x12345678},
      {0xFBFF, 0xFEDCBA98, 0x1122334455667788ull, 0xFEDCBA98},
  };
  for (const capacity_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "word 83 0x" << std::hex << c.word83);
    block id{};
    identify_data::put_word(id, 83, c.word83);
    identify_data::put_word(id, 60, static_cast<std::uint16_t>(c.lba28));
    identify_data::put_word(id, 61, static_cast<std::uint16_t>(c.lba28 >> 16));
    for (unsigned w = 0; w < 4; ++w) {
      identify_data::put_word(id, 100 + w, static_cast<std::uint16_t>(c.lba48 >> (16 * w)));
    }
    char pdata[41];
    std::uint64_t cap = 0;
    ASSERT_EQ(model_from_identify(id.data(), pdata, sizeof pdata, &cap), 0);
    EXPECT_EQ(cap, c.want);
  }
}

// ---- full firmware revision -----------------------------------------------

struct fw_case {
  const char* name;
  bool marked;
  bool same_word0;       // unmarked: the second answer keeps word 0 (checked)
  std::string fw_field;  // raw bytes 46-53 of the first answer
  std::string text;      // raw bytes from 0 of the second answer
  std::string suffix;    // raw bytes 464-467 of the second answer
  std::string want;      // the bytes placed, zeros included
};

block first_answer(bool marked, const std::string& fw_field) {
  block b{};
  identify_data::put_word(b, 0, 0x0040);
  identify_data::put_raw(b, 46, fw_field);
  identify_data::put_model(b, "MODEL");
  // A marker one byte early must not count: only byte 275 does.
  b[274] = UCODEPUSH_VENDOR_MARKER;
  b[275] =
      marked ? UCODEPUSH_VENDOR_MARKER : static_cast<std::uint8_t>(UCODEPUSH_VENDOR_MARKER ^ 1);
  return b;
}

TEST(FullFwFromAnswers, DottedAndPlainForms) {
  const std::string z4("\0\0\0\0", 4);
  const fw_case cases[] = {
      {"four_dots_end_the_scan", true, true, "", std::string("1.2.3.4.5\0", 10), "ABCD",
       "1.2.3.4.ABCD"},
      {"blanks_dropped_in_revision", true, true, "", std::string("1 2\t.3 4\0", 9), "    ",
       "12.34"},
      {"blank_suffix_no_separator", true, true, "", std::string("REV\0", 4), " \t\r\n", "REV"},
      {"zero_suffix_placed", true, true, "", std::string("REV\0", 4), z4, "REV." + z4},
      {"mixed_suffix", true, true, "", std::string("REV\0", 4), std::string(" X\0Y", 4),
       std::string("REV.X\0Y", 7)},
      {"forty_byte_revision", true, true, "", "0123456789012345678901234567890123456789Q", "WXYZ",
       "0123456789012345678901234567890123456789.WXYZ"},
      {"empty_revision", true, true, "", std::string("\0", 1), "ABCD", ".ABCD"},
      {"form_feed_is_no_blank", true, true, "", std::string("\f1.0\0", 5), "  AB", "\f1.0.AB"},
      {"unmarked_ignored_vendor_form", false, true, "2143    ", "", "", "1234"},
      {"unmarked_blanks_inside_revision", false, true, "BA CEDGF", "", "", "ABCDEFG"},
      {"unmarked_vendor_answer", false, false, "2143    ", std::string(" FW 1.0 X\0junk", 14), "",
       "FW1.0X"},
      {"unmarked_vendor_answer_forty", false, false, "2143    ",
       "abcdefghijabcdefghijabcdefghijabcdefghijKLMN", "",
       "abcdefghijabcdefghijabcdefghijabcdefghij"},
  };
  for (const fw_case& c : cases) {
    SCOPED_TRACE(c.name);
    const block first = first_answer(c.marked, c.fw_field);
    block second = first;
    // The vendor answer overwrites the buffer; its text starts at byte 0.
    if (!c.text.empty()) identify_data::put_raw(second, 0, c.text);
    if (!c.marked) {
      ASSERT_EQ(c.same_word0, (second[0] | (second[1] << 8)) == 0x0040);
    }
    // The revision field of the second answer differs: the plain form must
    // take the first one's.
    identify_data::put_raw(second, 46, "XXXXXXXX");
    if (!c.suffix.empty()) identify_data::put_raw(second, 464, c.suffix);

    char pdata[47];
    std::memset(pdata, 'Z', sizeof pdata);
    const int rc = full_fw_from_answers(first.data(), second.data(), pdata, sizeof pdata);
    ASSERT_EQ(rc, static_cast<int>(c.want.size()));
    EXPECT_EQ(std::string(pdata, static_cast<std::size_t>(rc)), c.want);
    for (std::size_t i = static_cast<std::size_t>(rc); i < sizeof pdata; ++i) {
      ASSERT_EQ(pdata[i], 0) << "byte " << i;
    }
  }
}

TEST(FullFwFromAnswers, MarkerComesFromTheFirstAnswer) {
  // Unmarked first answer, marker in the second: still the plain form.
  block first = first_answer(false, "2143    ");
  block second = first;
  second[275] = UCODEPUSH_VENDOR_MARKER;
  identify_data::put_raw(second, 464, "ABCD");
  char pdata[46];
  EXPECT_EQ(full_fw_from_answers(first.data(), second.data(), pdata, sizeof pdata), 4);
  EXPECT_EQ(std::string(pdata), "1234");
  EXPECT_EQ(full_fw_from_answers(first.data(), second.data(), pdata, 45), -1);
}

// ---- buffer-size refusals, before any command ------------------------------

struct size_case {
  const char* name;
  bool full_fw;
  bool null_buffer;
  std::uint32_t len;
  const char* want_err;
};

TEST(IdentityBuffers, ShortOrNullBuffersAreRefusedBeforeAnyCommand) {
  const size_case cases[] = {
      {"mn_len_40", false, false, 40,
       "get_full_mn_sz: pdata must be a valid pointer to a buffer of at least 41 bytes"},
      {"mn_null", false, true, 64,
       "get_full_mn_sz: pdata must be a valid pointer to a buffer of at least 41 bytes"},
      {"fw_len_45", true, false, 45,
       "get_full_fw: pdata must be a valid pointer to a buffer of at least 46 bytes"},
      {"fw_null", true, true, 64,
       "get_full_fw: pdata must be a valid pointer to a buffer of at least 46 bytes"},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    std::memset(buf, 'Z', sizeof buf);
    char* p = c.null_buffer ? nullptr : buf;
    std::uint64_t cap = 7;
    int rc = 0;
    // fd -1: a command that went out anyway would add a "send_io" message.
    const auto out = test_capture::capture([&] {
      rc = c.full_fw ? get_full_fw(test_disk(-1), p, c.len, DRIVE_ATA)
                     : get_full_mn_sz(test_disk(-1), p, c.len, DRIVE_ATA, &cap);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.err, c.want_err);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(64, 'Z'));
    EXPECT_EQ(cap, 7u);
  }
}

}  // namespace

// ---- DOWNLOAD MICROCODE fields ---------------------------------------------

namespace {

struct caps_case {
  const char* name;
  std::uint16_t w83, w84, w86, w119, w120, w234, w235;
  bool microcode_reported, microcode, offsets_reported, offsets;
  std::uint16_t min_blocks, max_blocks;
  bool logging;
};

TEST(DownloadCaps, WordsAndTheirValidity) {
  const caps_case rows[] = {
      // A drive that has it all, with its block range.
      {"full", 0x4001, 0x4020, 0x8001, 0x4010, 0x4010, 8, 1024, true, true, true, true, 8, 1024,
       true},
      // QEMU's disks: word 83 valid, bit 0 clear in 83 and 86.
      {"qemu_disk", 0x7400, 0x4000, 0x3400, 0x4000, 0x4000, 0, 0, true, false, false, false, 0, 0,
       false},
      // Bit 0 in word 86 alone still says the command is there.
      {"enabled_copy_only", 0x4000, 0x4000, 0x8001, 0x4000, 0x4010, 0, 0, true, true, true, true, 0,
       0, false},
      // Word 83 not marked valid: nothing reported.
      {"word_83_invalid", 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0, 0, false, false, false, false,
       0, 0, false},
      {"word_83_all_ones", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, false, false,
       false, false, 0, 0, false},
      // Words 119-120 without word 86 bit 15: the offsets method not reported.
      {"words_119_120_not_valid", 0x4001, 0x4000, 0x0001, 0x4010, 0x4010, 0, 0, true, true, false,
       false, 0, 0, false},
      {"word_119_not_marked", 0x4001, 0x4000, 0x8001, 0x0010, 0x4010, 0, 0, true, true, false,
       false, 0, 0, false},
      // Offsets method reported absent.
      {"no_offsets", 0x4001, 0x4000, 0x8001, 0x4000, 0x4000, 0, 0, true, true, true, false, 0, 0,
       false},
      // FFFFh in 234/235: not reported; one side alone kept.
      {"range_ffff", 0x4001, 0x4000, 0x8001, 0x4010, 0x4010, 0xFFFF, 64, true, true, true, true, 0,
       64, false},
  };
  for (const caps_case& r : rows) {
    SCOPED_TRACE(r.name);
    block b{};
    identify_data::put_word(b, 83, r.w83);
    identify_data::put_word(b, 84, r.w84);
    identify_data::put_word(b, 86, r.w86);
    identify_data::put_word(b, 119, r.w119);
    identify_data::put_word(b, 120, r.w120);
    identify_data::put_word(b, 234, r.w234);
    identify_data::put_word(b, 235, r.w235);
    const identify_download_caps c = identify_download_capabilities(b.data());
    EXPECT_EQ(c.microcode_reported, r.microcode_reported);
    EXPECT_EQ(c.microcode, r.microcode);
    EXPECT_EQ(c.offsets_reported, r.offsets_reported);
    EXPECT_EQ(c.offsets, r.offsets);
    EXPECT_EQ(c.min_blocks, r.min_blocks);
    EXPECT_EQ(c.max_blocks, r.max_blocks);
    EXPECT_EQ(c.general_logging, r.logging);
  }
}

TEST(DownloadCaps, SupportedCapabilitiesPage) {
  struct row {
    const char* name;
    std::uint8_t page_number;
    std::uint64_t qword;
    bool reported, deferred;
  };
  const row rows[] = {
      {"deferred", 0x03, (1ULL << 63) | (1ULL << 33), true, true},
      {"not_deferred", 0x03, (1ULL << 63) | (1ULL << 32) | (1ULL << 31), true, false},
      {"qword_not_valid", 0x03, 1ULL << 33, false, false},
      {"another_page", 0x04, (1ULL << 63) | (1ULL << 33), false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    block page{};
    page[0] = 0x01;
    page[2] = r.page_number;
    for (unsigned i = 0; i < 8; ++i) page[16 + i] = static_cast<std::uint8_t>(r.qword >> (8 * i));
    const identify_log_caps c = decode_supported_capabilities(page.data());
    EXPECT_EQ(c.reported, r.reported);
    EXPECT_EQ(c.offsets_deferred, r.deferred);
  }
}

}  // namespace
