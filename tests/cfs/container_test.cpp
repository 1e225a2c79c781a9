// Loading CFS files: files from independent tools, the pad, the gzip
// member's edges, damaged and foreign files, and the error code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cfs/cfs.h"
#include "cfs_write/cfs_write.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Gives the bare gzip member, with no pad and not enciphered. A helper that returns a value can't
// use ASSERT, so a failed cfs_gzip is recorded as a test failure and whatever was written is still
// returned.
bytes gz(std::string_view text) {
  bytes out;
  EXPECT_EQ(cfs_gzip(text, out), 0);
  return out;
}

// Joins the parts in order. In the calls below, {1} is a vector holding the single byte 1, while
// bytes(4, 0) is four zero bytes.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes as_bytes(std::string_view s) {
  return bytes(s.begin(), s.end());
}

// Rule-like lines of a given total length.
std::string rules_text(std::size_t len, unsigned seed) {
  // The standard fixes the output of mt19937, so a given length and seed name the same text on
  // every run.
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < len) {
    s += "KV" + std::to_string(gen() % 1000) + "*;A" + std::to_string(gen() % 100) + "*;fw/image_" +
         std::to_string(gen()) + ".bin;B" + std::to_string(gen() % 10) + "*\n";
  }
  // The loop stops at or past len. Cutting back makes the length exact, so the last line may end
  // anywhere, even without its newline.
  s.resize(len);
  return s;
}

// Takes its argument by value because cfs_cipher works in place; the caller's plain bytes stay as
// they were.
bytes enciphered(bytes plain) {
  EXPECT_EQ(cfs_cipher(plain, true), 0);
  return plain;
}

// The spans take the sizes 24 and 8 on trust, so key_hex must hold 48 hex digits and iv_hex 16;
// shorter strings would let the cipher read past the vectors.
bytes enciphered_with(bytes plain, const std::string& key_hex, const std::string& iv_hex) {
  const bytes key = from_hex(key_hex);
  const bytes iv = from_hex(iv_hex);
  EXPECT_EQ(cfs_cipher_with(std::span<const std::uint8_t, 24>(key.data(), 24),
                            std::span<const std::uint8_t, 8>(iv.data(), 8), plain, true),
            0);
  return plain;
}

// The code -1 stands for "not loaded yet"; load() replaces it with 0 or a CFS_ERR_ value.
struct load_result {
  bool loaded = false;
  std::string text;
  int code = -1;
};

// Clears cfs_error first, since a successful load leaves an older code in place and it would look
// like this load's own. cfs_last_error clears the code as it reads it, so it is called once and
// the value kept.
load_result load(const std::string& path) {
  cfs_error = 0;
  load_result r;
  c_string t = load_cfs(path.c_str());
  r.code = cfs_last_error();
  r.loaded = t != nullptr;
  if (t) r.text = t.get();
  return r;
}

// 63 bytes of text, short enough that its gzip member plus a few pad bytes can be counted in the
// single pad byte.
const std::string SMALL = "KV100*;A1*;fw/kv100.bin;B2*\n# comment\nKV200*;*;fw/kv200.bin;C3\n";

}  // namespace

// Files made by gzip and openssl enc, with the pad put in between.
TEST(CfsLoad, LoadsFilesFromGzipAndOpensslEnc) {
  scratch_dir dir;
  struct item {
    const char* name;
    std::string text;
    // The whole pad, its count byte included. The count is one byte, so 1 to 255 are the usable
    // values here.
    std::size_t pad;
  };
  const item items[] = {
      {"rules, pad 1", SMALL, 1},
      {"rules, pad 8", SMALL, 8},
      {"rules, pad 255", SMALL, 255},
      {"empty text", "", 3},
      {"1024 bytes", rules_text(1024, 1), 5},
      {"5000 bytes", rules_text(5000, 2), 17},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    write_file(dir.file("rules.txt"), it.text);
    const auto z = run_process({.argv = {GZIP_PROGRAM, "-c", "-n", "-9"}, .stdin_text = it.text});
    ASSERT_EQ(z.code, 0) << z.err;
    bytes plain = as_bytes(z.out);
    // Pad bytes other than the last are never read: make them noise.
    for (std::size_t i = 1; i < it.pad; ++i) plain.push_back(static_cast<std::uint8_t>(i * 37));
    // The count goes last, where the reader looks for it. A pad of 8 is 37, 74, 111, 148, 185,
    // 222, 3 and then 8; a pad of 1 is the count alone.
    plain.push_back(static_cast<std::uint8_t>(it.pad));
    write_file(dir.file("plain"), plain);
    // With the key and vector given outright, openssl enc puts no salt header in front, and CFB
    // output is as long as its input, so the file is exactly the enciphered member and pad.
    const auto e = run_process(
        {.argv = {OPENSSL_PROGRAM, "enc", "-des-ede3-cfb", "-K", CFS_KEY_HEX, "-iv", CFS_IV_HEX,
                  "-in", dir.file("plain"), "-out", dir.file("rules.cfs")}});
    ASSERT_EQ(e.code, 0) << e.err;
    const load_result r = load(dir.file("rules.cfs"));
    EXPECT_TRUE(r.loaded);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, it.text);
  }
}

TEST(CfsLoad, PadAndMemberEdges) {
  scratch_dir dir;
  const bytes member = gz(SMALL);
  // The largest pad count below is n + 6. It must fit one byte, or the cast would wrap it to a
  // small count and the case would test something else.
  ASSERT_LT(member.size() + 10, 250u) << "fixture must leave room for pad values";
  const auto n = member.size();
  // The same text deflated, but in a zlib header and Adler-32 trailer instead of the gzip ones.
  // compressBound gives room for the worst case, and zlen comes back as the real length.
  bytes zlib_wrapped(compressBound(SMALL.size()));
  uLongf zlen = zlib_wrapped.size();
  ASSERT_EQ(compress2(zlib_wrapped.data(), &zlen, reinterpret_cast<const Bytef*>(SMALL.data()),
                      SMALL.size(), 9),
            Z_OK);
  zlib_wrapped.resize(zlen);
  bytes bad_crc = member;
  bad_crc[n - 8] ^= 0x01;  // the CRC-32 of the trailer (RFC 1952)
  bytes bad_size = member;
  bad_size[n - 4] ^= 0x01;  // ISIZE
  bytes bad_magic = member;
  bad_magic[0] = 0x1e;

  const std::string other_key = "00112233445566778899aabbccddeeff0011223344556677";
  struct item {
    const char* name;
    bytes file;  // as written to disk
    int code;    // 0: loads
    std::string text;
  };
  // The pad cases follow from n. The member, four zeros and a count make n + 5 bytes: a count of n
  // + 5 leaves nothing, n + 6 asks for more than there is, and 9 leaves n - 4 bytes, a member
  // without its length field. A wrong initial vector spoils only the first 8 bytes under CFB64,
  // but these lie in the gzip header, so the file is still refused.
  const item items[] = {
      {"zero-length file", {}, CFS_ERR_DECRYPT, ""},
      {"pad count 0 removes nothing", enciphered(cat({member, {0}})), 0, SMALL},
      {"pad count 1", enciphered(cat({member, {1}})), 0, SMALL},
      {"pad count equal to the length",
       enciphered(cat({member, bytes(4, 0), {static_cast<std::uint8_t>(n + 5)}})), CFS_ERR_DECRYPT,
       ""},
      {"pad count greater than the length",
       enciphered(cat({member, bytes(4, 0), {static_cast<std::uint8_t>(n + 6)}})), CFS_ERR_DECRYPT,
       ""},
      {"pad count reaching into the member", enciphered(cat({member, bytes(4, 0), {9}})),
       CFS_ERR_DECRYPT, ""},
      {"second member ignored", enciphered(cat({member, gz("KV999;*;other.bin;Z\n"), {1}})), 0,
       SMALL},
      {"bytes between member and pad ignored",
       enciphered(cat({member, as_bytes("trailing junk"), bytes(3, 0), {4}})), 0, SMALL},
      {"empty content", enciphered(cat({gz(""), {1}})), 0, ""},
      {"zlib wrapper refused", enciphered(cat({zlib_wrapped, {1}})), CFS_ERR_DECRYPT, ""},
      {"damaged CRC-32", enciphered(cat({bad_crc, {1}})), CFS_ERR_DECRYPT, ""},
      {"damaged length", enciphered(cat({bad_size, {1}})), CFS_ERR_DECRYPT, ""},
      {"damaged header", enciphered(cat({bad_magic, {1}})), CFS_ERR_DECRYPT, ""},
      {"not enciphered", cat({member, {1}}), CFS_ERR_DECRYPT, ""},
      {"wrong key", enciphered_with(cat({member, {1}}), other_key, CFS_IV_HEX), CFS_ERR_DECRYPT,
       ""},
      {"wrong initial vector", enciphered_with(cat({member, {1}}), CFS_KEY_HEX, "0000000000000001"),
       CFS_ERR_DECRYPT, ""},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    write_file(dir.file("case.cfs"), it.file);
    const load_result r = load(dir.file("case.cfs"));
    EXPECT_EQ(r.loaded, it.code == 0);
    EXPECT_EQ(r.code, it.code);
    EXPECT_EQ(r.text, it.text);
  }
}

// Texts on and around the 1024-byte output pieces, and a long one.
TEST(CfsLoad, TextLengthsAroundThe1024BytePieces) {
  scratch_dir dir;
  // 1024, 2048 and 10240 end exactly on a piece, 1023 and 1025 fall one byte to either side, and
  // 300000 fills 292 pieces and 992 bytes of another.
  for (std::size_t len : {1u, 1023u, 1024u, 1025u, 2048u, 10240u, 300000u}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const std::string text = rules_text(len, static_cast<unsigned>(len));
    bytes image;
    ASSERT_EQ(cfs_pack(text, 8, image), 0);
    write_file(dir.file("len.cfs"), image);
    const load_result r = load(dir.file("len.cfs"));
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.text.size(), len);
    EXPECT_EQ(r.text, text);
  }
}

// Every cut point of a small file fails cleanly (and terminates), except the
// one right behind the gzip member: its last byte, the top of the length
// field, is 0 for any text under 16 MiB, so the reader removes nothing and
// finds the member whole, checked by its CRC-32.
TEST(CfsLoad, FileCutShortAnywhereIsRefused) {
  scratch_dir dir;
  bytes image;
  ASSERT_EQ(cfs_pack(SMALL, 8, image), 0);
  const std::size_t member = gz(SMALL).size();
  ASSERT_EQ(image.size(), member + 8);
  // A prefix of CFB ciphertext deciphers to the same prefix of the plain text, so each cut turns
  // the last byte kept into the pad count. The cuts inside the pad therefore depend on the bytes
  // cfs_pack puts before its count: a zero there would remove nothing, and the file would load.
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_file(
        dir.file("cut.cfs"),
        std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
    const load_result r = load(dir.file("cut.cfs"));
    if (cut == member) {
      EXPECT_TRUE(r.loaded);
      EXPECT_EQ(r.text, SMALL);
    } else {
      EXPECT_FALSE(r.loaded);
      EXPECT_EQ(r.code, CFS_ERR_DECRYPT);
    }
  }
}

// The input handed to zlib in pieces (as files of 4 GiB and more need)
// gives the same text, and the same refusals.
TEST(CfsInflate, InputInPiecesGivesTheSameResult) {
  const std::string text = rules_text(5000, 9);
  const bytes member = gz(text);
  const bytes with_tail = cat({member, gz("second member"), as_bytes("junk")});
  // The largest size_t hands over the whole input at once; a piece of 1 splits every field of the
  // header and trailer.
  const std::size_t pieces[] = {1, 2, 7, 1023, 1024, 4096, std::numeric_limits<std::size_t>::max()};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    // No call should leave -1 behind on failure or change it on success, so it tells an untouched
    // code from a written one.
    int code = -1;
    c_string t = cfs_inflate(member, piece, &code);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(code, -1) << "code touched on success";
    EXPECT_EQ(std::string(t.get()), text);

    t = cfs_inflate(with_tail, piece, &code);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t.get()), text);

    // In turn: no input, the length of a gzip header without optional fields, the middle of the
    // member, everything but the 8-byte trailer, and all but the last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, member.size() / 2, member.size() - 8,
                            member.size() - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      code = -1;
      t = cfs_inflate(std::span<const std::uint8_t>(member).first(cut), piece, &code);
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(code, CFS_ERR_DECRYPT);
    }
  }
}

TEST(CfsLoad, FilesThatCannotBeReadGiveTheirCodes) {
  scratch_dir dir;
  // A sysfs attribute reports 4096 bytes and holds fewer: a short read.
  std::string short_file;
  // Which of these exist depends on the kernel and its settings, so the first regular file that
  // reports 4096 bytes is taken.
  for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                        "/sys/kernel/uevent_seqnum", "/sys/power/state"}) {
    struct stat st {};
    if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096) {
      short_file = p;
      break;
    }
  }
  ASSERT_FALSE(short_file.empty()) << "no sysfs attribute file to read";

  // A pipe opened by name (its writer open): not a regular file.
  int pipe_fds[2] = {-1, -1};
  // Both ends stay open until the loop is over. If the read end were closed earlier, the /proc
  // path would name nothing, and the case would still pass with CFS_ERR_OPEN as a missing file.
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);

  struct item {
    const char* name;
    std::string path;
    int code;
  };
  const item items[] = {
      {"no such file", dir.file("missing.cfs"), CFS_ERR_OPEN},
      {"a directory", dir.path.string(), CFS_ERR_OPEN},
      {"a pipe", pipe_path, CFS_ERR_OPEN},
      {"a character device", "/dev/null", CFS_ERR_OPEN},
      {"fewer bytes than the length", short_file, CFS_ERR_READ},
      {"a length of 0 from a file that holds more", "/proc/self/status", CFS_ERR_DECRYPT},
  };
  for (const item& it : items) {
    SCOPED_TRACE(it.name);
    const load_result r = load(it.path);
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.code, it.code);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  cfs_error = 0;
  EXPECT_EQ(load_cfs(nullptr), nullptr);
  EXPECT_EQ(cfs_last_error(), CFS_ERR_OPEN);
}

// A FIFO with no writer is refused at once: opening it for reading the
// usual way would wait for a writer that never comes.
TEST(CfsLoad, FifoWithoutWriterIsRefusedWithoutWaiting) {
  scratch_dir dir;
  const std::string fifo = dir.file("rules.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The load needs its own thread, so std::launch::async is required: a deferred task would not
  // start until asked for its result. load() reads the error code on the thread that set it and
  // hands it back in the result.
  std::future<load_result> done = std::async(std::launch::async, [&fifo] { return load(fifo); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "load_cfs waits on a FIFO without a writer";
    // Become its writer for a moment, so that the load can end.
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The future of std::async waits for its task when destroyed, so returning without releasing
    // the load would hang the test run. The writer stays open until the load has ended.
    done.wait();
    if (w >= 0) close(w);
    return;
  }
  const load_result r = done.get();
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.code, CFS_ERR_OPEN);
}

TEST(CfsLoad, ErrorCodeIsReadOnceAndASuccessLeavesItAlone) {
  scratch_dir dir;
  cfs_error = 0;
  EXPECT_EQ(load_cfs(dir.file("missing.cfs").c_str()), nullptr);
  EXPECT_EQ(cfs_last_error(), CFS_ERR_OPEN);
  // The first read cleared the code, so the second finds 0.
  EXPECT_EQ(cfs_last_error(), 0);
  EXPECT_EQ(cfs_error, 0);

  bytes image;
  ASSERT_EQ(cfs_pack(SMALL, 1, image), 0);
  write_file(dir.file("ok.cfs"), image);
  // Set by hand to a nonzero code, so that a load which reset it to 0 on success would show.
  cfs_error = CFS_MODEL_MISMATCH;
  c_string t = load_cfs(dir.file("ok.cfs").c_str());
  ASSERT_NE(t, nullptr);
  // Looks at the variable itself first, because cfs_last_error would clear it.
  EXPECT_EQ(cfs_error, CFS_MODEL_MISMATCH);
  EXPECT_EQ(cfs_last_error(), CFS_MODEL_MISMATCH);
  EXPECT_EQ(cfs_last_error(), 0);
}
