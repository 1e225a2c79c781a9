// Microcode download: WRITE BUFFER and DOWNLOAD MICROCODE reassembly with
// the offset and length checks a drive makes, activation and staging, the
// unit attentions that follow, and persistence between runs.
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "sg_test_util.h"

namespace {

using namespace simtest;
using nlohmann::json;

// Returns the zlib CRC-32 as eight lowercase hex digits, the form in which the drive descriptions
// below give an accepted image's "crc32".
std::string crc_of(const bytes& b) {
  char t[9];
  // The inner call yields zlib's starting value. The zero padding matters for small sums: 0x1f has
  // to become "0000001f", not "1f". Eight digits and the terminator fill t exactly.
  std::snprintf(t, sizeof t, "%08lx",
                crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
  return t;
}

// Copies what the simulator recorded for dev, so a test can compare it by value with the image it
// sent. A null answer becomes an empty vector and never reaches the pointer arithmetic.
bytes received(const char* dev) {
  size_t n = 0;
  const unsigned char* p = ucsim_received(dev, &n);
  return p == nullptr ? bytes() : bytes(p, p + n);
}

// Reads the product revision level, bytes 32 to 35 of standard INQUIRY data. INQUIRY leaves a
// pending unit attention in place, so tests can call this before they look for the attention with
// TEST UNIT READY.
std::string inquiry_rev(int fd) {
  return text(sg_in(fd, inquiry_cdb(0, 0, 96), 96).data, 32, 4);
}

// The size is a multiple of neither 32768 nor 512, so a segmented download ends in a short piece
// (3 * 32768 + 1696) and the ATA tests can use just the first 195 whole blocks, 99840 bytes.
const bytes kImage = test_image(100000, 9);

// The drives of these tests give only the keys of the firmware model, every
// other key at the simulator's defaults (a drive without "kind" is a SCSI
// drive; an IDENTIFY without model or serial has the default ones), and
// take two images or the first 99840 bytes of one: none of the shared
// drives of support/drives.h.
json scsi_drive(const std::string& path) {
  return {{"path", path},
          {"inquiry", {{"revision", "A001"}}},
          {"accept",
           {{{"size", 100000}, {"crc32", crc_of(kImage)}, {"new_inquiry_revision", "A002"}},
            {{"size", 4096}, {"new_inquiry_revision", "B000"}}}}};
}

// Sends kImage with WRITE BUFFER in `seg`-byte pieces; returns each answer.
std::vector<sg_result> send_segments(int fd, std::uint8_t mode, std::size_t seg, const bytes& img) {
  // Answers are collected without being checked, and a refused piece does not stop the loop, so
  // the caller decides which transfers ought to fail.
  std::vector<sg_result> out;
  for (std::size_t off = 0; off < img.size(); off += seg) {
    // Keeps the last piece inside the image: with 32768-byte pieces of 100000 bytes, the one at
    // offset 98304 has 1696 bytes.
    const std::size_t n = std::min(seg, img.size() - off);
    const bytes piece(img.begin() + static_cast<std::ptrdiff_t>(off),
                      img.begin() + static_cast<std::ptrdiff_t>(off + n));
    out.push_back(sg_out(
        fd, write_buffer_cdb(mode, static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(n)),
        piece));
  }
  return out;
}

// Sends the image in four mode 7 pieces and reads the revision before each, which also shows that
// an INQUIRY between two pieces does not break the download. The new revision and the attention
// may appear only after the fourth.
TEST(WriteBuffer, SegmentedDownloadActivatesAndRaisesOneUnitAttention) {
  load({{"drives", {scsi_drive("/dev/sg0")}}});
  fd_guard f(open_dev("/dev/sg0"));
  for (std::uint32_t off = 0; off < kImage.size(); off += 32768) {
    SCOPED_TRACE(off);
    // Until the last transfer the drive runs the old microcode.
    EXPECT_EQ(inquiry_rev(f.fd), "A001");
    const std::uint32_t n =
        std::min<std::uint32_t>(32768, static_cast<std::uint32_t>(kImage.size()) - off);
    const bytes piece(kImage.begin() + off, kImage.begin() + off + n);
    const auto r = sg_out(f.fd, write_buffer_cdb(7, off, n), piece);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(r.hdr.resid, 0);
  }
  // Compares the whole image, so a piece stored at a wrong offset would show even though each
  // transfer was answered GOOD.
  EXPECT_EQ(received("/dev/sg0"), kImage);
  EXPECT_EQ(inquiry_rev(f.fd), "A002");  // INQUIRY does not take the attention
  // Sense key 6 is UNIT ATTENTION, and 3Fh/01h says that the microcode has been changed. Reporting
  // it clears it, hence the GOOD status of the next TEST UNIT READY.
  EXPECT_EQ(decode(sg_none(f.fd, tur).sense), (kcq{6, 0x3F, 0x01}));
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);  // once
}

// Runs a list of transfers against one drive. The steps share the drive's download state, so their
// order is part of the test: moving or removing one can change what a later one should answer.
TEST(WriteBuffer, OffsetAndImageChecks) {
  load({{"drives", {scsi_drive("/dev/sg0")}}});
  fd_guard f(open_dev("/dev/sg0"));
  const bytes a = test_image(32768, 1);
  struct step {
    const char* name;
    std::uint8_t mode;
    std::uint32_t offset;
    std::size_t len;
    kcq sense;  // key -1: GOOD
  };
  // After the first segment the drive expects offset 32768. The gap at 65536 is refused and also
  // drops the download, so even 32768 is then wrong and just offset 0 starts anew. "Beyond the
  // largest image" follows an accepted 65536 bytes and would reach 131072, above the 100000 of the
  // biggest accepted image. Key 5 is ILLEGAL REQUEST; 24h points at the CDB, 26h at the data sent
  // and 2Ch at the command sequence.
  const step steps[] = {
      {"first segment", 7, 0, 32768, {}},
      {"gap", 7, 65536, 32768, {5, 0x24, 0}},
      {"download ended by the gap", 7, 32768, 32768, {5, 0x24, 0}},
      {"restart at 0", 7, 0, 32768, {}},
      {"overlap", 7, 16384, 32768, {5, 0x24, 0}},
      {"restart again", 7, 0, 65536, {}},
      {"beyond the largest image", 7, 65536, 65536, {5, 0x26, 0}},
      {"mode 5 with an offset", 5, 512, 4096, {5, 0x24, 0}},
      {"mode 5, unknown image", 5, 0, 5000, {5, 0x26, 0}},
      {"mode 2 is not download", 2, 0, 512, {5, 0x24, 0}},
      {"activate with nothing staged", 0x0F, 0, 0, {5, 0x2C, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto r =
        sg_out(f.fd, write_buffer_cdb(s.mode, s.offset, static_cast<std::uint32_t>(s.len)),
               test_image(s.len, 2));
    // The ioctl itself has to succeed even for a refused command: the refusal is reported in the
    // SCSI status, 2 for CHECK CONDITION, and in the sense data.
    ASSERT_EQ(r.rc, 0);
    if (s.sense.key < 0) {
      EXPECT_EQ(r.hdr.status, 0);
    } else {
      EXPECT_EQ(r.hdr.status, 2);
      EXPECT_EQ(decode(r.sense), s.sense);
    }
  }
  EXPECT_EQ(inquiry_rev(f.fd), "A001");  // nothing activated
  // The refusals must not have left a unit attention behind either.
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
}

// Covers an image of an accepted size but with wrong content. The drive cannot judge it before the
// data is complete, so the refusal belongs to the last piece alone.
TEST(WriteBuffer, UnknownImageEndsAtTheExpectedSize) {
  json d = scsi_drive("/dev/sg0");
  // Gives the drive the point at which the download counts as complete: 98304 + 1696 reaches
  // 100000 with the fourth piece.
  d["expected_size"] = 100000;
  load({{"drives", {d}}});
  fd_guard f(open_dev("/dev/sg0"));
  bytes wrong = kImage;
  // One flipped bit keeps the size and changes the CRC, so the image matches neither accepted
  // entry.
  wrong[5000] ^= 1;
  const auto answers = send_segments(f.fd, 7, 32768, wrong);
  ASSERT_EQ(answers.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i].hdr.status, 0);
  EXPECT_EQ(decode(answers[3].sense), (kcq{5, 0x26, 0}));
  // The bytes are recorded although the image was refused; what was received and what was
  // activated are separate.
  EXPECT_EQ(received("/dev/sg0"), wrong);
  EXPECT_EQ(inquiry_rev(f.fd), "A001");
}

// Uses two drives so that the immediate activation on one cannot influence the staged one on the
// other.
TEST(WriteBuffer, WholeImageDeferredActivationAndShortData) {
  load({{"drives", {scsi_drive("/dev/sg0"), scsi_drive("/dev/sg1")}}});
  fd_guard f(open_dev("/dev/sg0"));
  // Mode 5: one transfer, an accepted 4096-byte image (any content).
  const bytes small = test_image(4096, 4);
  EXPECT_EQ(sg_out(f.fd, write_buffer_cdb(5, 0, 4096), small).hdr.status, 0);
  EXPECT_EQ(inquiry_rev(f.fd), "B000");
  // Also takes the attention off this drive, so it is no longer pending when the drive gets the
  // two WRITE BUFFER commands at the end of the test.
  EXPECT_EQ(decode(sg_none(f.fd, tur).sense), (kcq{6, 0x3F, 0x01}));

  // Mode 0x0E stages; 0x0F activates.
  fd_guard g(open_dev("/dev/sg1"));
  // Two pieces, 65536 and 34464 bytes. Both are answered GOOD, but the revision and the attention
  // have to wait for mode 0x0F.
  for (const auto& r : send_segments(g.fd, 0x0E, 65536, kImage)) EXPECT_EQ(r.hdr.status, 0);
  EXPECT_EQ(inquiry_rev(g.fd), "A001");
  EXPECT_EQ(sg_none(g.fd, tur).hdr.status, 0);  // no attention yet
  EXPECT_EQ(sg_none(g.fd, write_buffer_cdb(0x0F, 0, 0)).hdr.status, 0);
  EXPECT_EQ(inquiry_rev(g.fd), "A002");
  EXPECT_EQ(decode(sg_none(g.fd, tur).sense), (kcq{6, 0x3F, 0x01}));

  // A host buffer shorter than PARAMETER LIST LENGTH: the data phase fails.
  const auto r = sg_out(f.fd, write_buffer_cdb(5, 0, 4096), bytes(1000, 0));
  // Host status 7 is Linux's DID_ERROR: the failure is reported by the host side and not as a SCSI
  // status from the drive.
  EXPECT_EQ(r.hdr.host_status, 0x07);
  // A longer one: the drive takes what the CDB says, the rest is residue.
  const auto longer = sg_out(f.fd, write_buffer_cdb(5, 0, 4096), test_image(5000, 4));
  EXPECT_EQ(longer.hdr.status, 0);
  // 5000 bytes offered less the 4096 named in the CDB leaves 904.
  EXPECT_EQ(longer.hdr.resid, 904);
}

// Imitates the kernel's scsi_debug driver, whose sense 3Fh/16h says that the microcode was changed
// without a reset. A sender has to repeat the command that was answered with the attention, at the
// same offset.
TEST(WriteBuffer, ScsiDebugStyleUnitAttentionAfterEveryMode7Transfer) {
  json d = scsi_drive("/dev/sg0");
  d["scsi_debug_ua"] = true;
  load({{"drives", {d}}});
  fd_guard f(open_dev("/dev/sg0"));
  // Each transfer is answered GOOD, the next one with the attention (and not
  // carried out), so every piece goes twice.
  std::size_t attentions = 0;
  for (std::size_t off = 0; off < kImage.size(); off += 32768) {
    const std::size_t n = std::min<std::size_t>(32768, kImage.size() - off);
    const bytes piece(kImage.begin() + static_cast<std::ptrdiff_t>(off),
                      kImage.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto cdb = write_buffer_cdb(7, static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(n));
    auto r = sg_out(f.fd, cdb, piece);
    // The refused transfer was not carried out, so repeating its offset is no overlap. There is
    // one retry; a second failure is caught by the status check after this block.
    if (r.hdr.status != 0) {
      EXPECT_EQ(decode(r.sense), (kcq{6, 0x3F, 0x16}));
      ++attentions;
      r = sg_out(f.fd, cdb, piece);
    }
    EXPECT_EQ(r.hdr.status, 0) << "offset " << off;
  }
  // Three for four pieces: nothing is pending when the first is sent, and the attention raised by
  // the fourth stays until the TEST UNIT READY below.
  EXPECT_EQ(attentions, 3u);
  EXPECT_EQ(received("/dev/sg0"), kImage);
  EXPECT_EQ(inquiry_rev(f.fd), "A002");
  EXPECT_EQ(decode(sg_none(f.fd, tur).sense), (kcq{6, 0x3F, 0x16}));
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
}

// Describes an ATA drive whose accepted image is the first 195 blocks of kImage, because DOWNLOAD
// MICROCODE counts in 512-byte blocks: 100000 / 512 * 512 is 99840. The size and the CRC must
// cover the same bytes, so the two figures have to change together.
json ata_drive(const std::string& path) {
  return {{"path", path},
          {"kind", "ata"},
          {"identify", {{"firmware", "KV010203"}, {"marker", true}}},
          {"vendor_form", "long"},
          {"long_revision", "1.2.3"},
          {"accept",
           {{{"size", 100000 / 512 * 512},
             {"crc32", crc_of(bytes(kImage.begin(), kImage.begin() + 99840))},
             {"new_firmware", "KV010204"},
             {"new_long_revision", "1.2.4"}}}}};
}

// The firmware revision is in IDENTIFY words 23 to 26, which start at byte 46. ATA strings hold
// the two characters of each word in swapped order, so this goes through ata_text and not text.
std::string ata_fw(int fd) {
  return ata_text(sg_in(fd, identify12, 512).data, 46, 8);
}

// Issues IDENTIFY DEVICE (ECh) through ATA PASS-THROUGH (12) with the vendor feature value and the
// three signature bytes in the LBA fields. The answer is read as a C string from the start of the
// block, so it needs a zero byte within the data.
std::string long_rev(int fd) {
  const std::uint8_t* s = UCODEPUSH_VENDOR_SIGNATURE;
  const auto r = sg_in(
      fd, {0xA1, 0x08, 0x2A, UCODEPUSH_VENDOR_FEATURE, 1, s[0], s[1], s[2], 0x40, 0xEC, 0, 0}, 512);
  return std::string(reinterpret_cast<const char*>(r.data.data()));
}

// The COUNT register in the ATA Status Return descriptor.
int returned_count(const sg_result& r) {
  // Eight header bytes and a 14-byte descriptor make 22. The low COUNT byte is byte 5 of the
  // descriptor, hence index 13. Shorter sense gives -1, which no register byte can equal.
  return r.sense.size() >= 22 ? r.sense[13] : -1;
}

// Sends 64, 64, 64 and 3 blocks. Offset and count are in blocks, the slices of img in bytes, so
// block 192 starts at byte 98304.
TEST(DownloadMicrocode, SegmentedDownloadActivatesTheNewFirmware) {
  load({{"drives", {ata_drive("/dev/sg0")}}});
  fd_guard f(open_dev("/dev/sg0"));
  const bytes img(kImage.begin(), kImage.begin() + 99840);  // 195 blocks
  std::vector<int> counts;
  for (std::uint16_t block = 0; block < 195; block += 64) {
    const std::uint16_t n = static_cast<std::uint16_t>(std::min(64, 195 - block));
    const bytes piece(img.begin() + block * 512, img.begin() + (block + n) * 512);
    const auto r = sg_out(f.fd, download_cdb(3, n, block), piece);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(decode(r.sense), (kcq{1, 0, 0x1D}));  // CK_COND: registers, no error
    EXPECT_EQ(r.sense[11], 0);                      // ERROR
    counts.push_back(returned_count(r));
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 2}));  // 01h more expected, 02h applied
  EXPECT_EQ(received("/dev/sg0"), img);
  EXPECT_EQ(ata_fw(f.fd), "KV010204");
  EXPECT_EQ(long_rev(f.fd), "1.2.4");
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);  // libata raises no attention
  // libata's INQUIRY follows the new IDENTIFY revision.
  EXPECT_EQ(inquiry_rev(f.fd), "0204");
}

// Uses three drives with different strictness. The steps for /dev/sg0 build on one another in the
// order given, although each step opens the device again.
TEST(DownloadMicrocode, DriveChecksAbortBadTransfers) {
  json lenient = ata_drive("/dev/sg1");
  lenient["block_count_check"] = "ignore";
  json refusing = ata_drive("/dev/sg2");
  refusing["abort_download"] = true;
  load({{"drives", {ata_drive("/dev/sg0"), lenient, refusing}}});
  const bytes img(kImage.begin(), kImage.begin() + 99840);
  struct step {
    const char* dev;
    const char* name;
    bytes cdb;
    std::size_t from, len;  // slice of img sent
    bool ok;
  };
  // Offsets in the CDB are blocks and the slices are bytes: block 128 goes with byte 65536. In
  // "count and data disagree" 3 blocks are 1536 bytes, but 1696 are sent. The subcommand 7 step is
  // well formed, but its 32768 bytes are not the size of the accepted image.
  const step steps[] = {
      {"/dev/sg0", "first 64 blocks", download_cdb(3, 64, 0), 0, 32768, true},
      {"/dev/sg0", "gap", download_cdb(3, 64, 128), 65536, 32768, false},
      {"/dev/sg0", "the gap ended the download", download_cdb(3, 64, 64), 32768, 32768, false},
      {"/dev/sg0", "block count 0 with data", download_cdb(3, 0, 0), 0, 32768, false},
      {"/dev/sg0", "count and data disagree", download_cdb(3, 3, 0), 0, 1696, false},
      {"/dev/sg0", "subcommand 7, unknown image", download_cdb(7, 64, 0), 0, 32768, false},
      {"/dev/sg0", "subcommand 1 is not supported", download_cdb(1, 64, 0), 0, 32768, false},
      {"/dev/sg0", "activate with nothing saved", download_cdb(0x0F, 0, 0), 0, 0, false},
      // Without the drive's block count check, mode 7 with count 0 takes it all.
      {"/dev/sg1", "count 0, whole image", download_cdb(7, 0, 0), 0, 99840, true},
      {"/dev/sg2", "drive aborts every download", download_cdb(3, 64, 0), 0, 32768, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.dev) + " " + s.name);
    fd_guard f(open_dev(s.dev));
    const bytes data(img.begin() + static_cast<std::ptrdiff_t>(s.from),
                     img.begin() + static_cast<std::ptrdiff_t>(s.from + s.len));
    // A step without data sends the non-data form written out here and not the CDB in its row, so
    // another row with len 0 would send this same activation.
    const auto r = s.len > 0
                       ? sg_out(f.fd, s.cdb, data)
                       : sg_none(f.fd, {0xA1, 0x06, 0x20, 0x0F, 0, 0, 0, 0, 0x40, 0x92, 0, 0});
    ASSERT_EQ(r.rc, 0);
    // Status 2 is expected for good transfers too, because CK_COND returns the registers as sense
    // data. Just the sense tells success from failure.
    EXPECT_EQ(r.hdr.status, 2);
    if (s.ok) {
      EXPECT_EQ(decode(r.sense), (kcq{1, 0, 0x1D}));
    } else {
      // libata-new fixed format: ABORTED COMMAND, ERROR 04h, STATUS 51h.
      EXPECT_EQ(hex_bytes(bytes(r.sense.begin(), r.sense.begin() + 5)), "f0 00 0b 04 51");
    }
  }
  fd_guard f1(open_dev("/dev/sg1"));
  EXPECT_EQ(ata_fw(f1.fd), "KV010204");
  fd_guard f0(open_dev("/dev/sg0"));
  EXPECT_EQ(ata_fw(f0.fd), "KV010203");
}

// The whole image goes out in one transfer of 195 blocks. The old firmware stays in use until
// subcommand 0x0F, which carries no data.
TEST(DownloadMicrocode, DeferredDownloadNeedsActivation) {
  load({{"drives", {ata_drive("/dev/sg0")}}});
  fd_guard f(open_dev("/dev/sg0"));
  const bytes img(kImage.begin(), kImage.begin() + 99840);
  const auto r = sg_out(f.fd, download_cdb(0x0E, 195, 0), img);
  EXPECT_EQ(returned_count(r), 3);  // saved, activation deferred
  EXPECT_EQ(ata_fw(f.fd), "KV010203");
  const auto a = sg_none(f.fd, {0xA1, 0x06, 0x20, 0x0F, 0, 0, 0, 0, 0x40, 0x92, 0, 0});
  EXPECT_EQ(decode(a.sense), (kcq{1, 0, 0x1D}));
  EXPECT_EQ(ata_fw(f.fd), "KV010204");
}

// Loads the same fixture twice with one state directory and expects the second load to continue
// where the first ended.
TEST(Persistence, RevisionsAndImageSurviveAReload) {
  const std::string dir = testing::TempDir() + "/ucsim-state-test";
  // State left by an earlier run would make the drives start at the new revisions.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(setenv("UCSIM_STATE_DIR", dir.c_str(), 1), 0);
  const json fx = {
      {"drives", {scsi_drive("/dev/sg0"), ata_drive("/dev/sg1"), scsi_drive("/dev/sg2")}}};
  load(fx);
  {
    fd_guard f(open_dev("/dev/sg0"));
    // The answers are not checked here; a failed download would show in the saved image and the
    // revisions below.
    send_segments(f.fd, 7, 32768, kImage);
    fd_guard g(open_dev("/dev/sg1"));
    sg_out(g.fd, download_cdb(7, 195, 0), bytes(kImage.begin(), kImage.begin() + 99840));
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/sg0.state.json"));  // written at activation
  EXPECT_EQ(ucsim_flush_state(), 0);
  std::ifstream in(dir + "/sg0.img", std::ios::binary);
  const bytes img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(img, kImage);
  EXPECT_FALSE(std::filesystem::exists(dir + "/sg2.img"));  // received nothing

  // The fixture still names A001 and KV010203, so the newer revisions read below can come only
  // from the saved state.
  load(fx);  // a second run
  fd_guard f(open_dev("/dev/sg0"));
  EXPECT_EQ(inquiry_rev(f.fd), "A002");
  // The drive's pending attention outlives the first run, and is reported once.
  EXPECT_EQ(decode(sg_none(f.fd, tur).sense), (kcq{6, 0x3F, 0x01}));
  EXPECT_EQ(sg_none(f.fd, tur).hdr.status, 0);
  fd_guard g(open_dev("/dev/sg1"));
  EXPECT_EQ(ata_fw(g.fd), "KV010204");
  EXPECT_EQ(long_rev(g.fd), "1.2.4");
  fd_guard h(open_dev("/dev/sg2"));
  // The drive that got no download keeps the revision from the fixture.
  EXPECT_EQ(inquiry_rev(h.fd), "A001");
  // The variable belongs to the whole process, so tests run later would otherwise use this
  // directory.
  unsetenv("UCSIM_STATE_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
