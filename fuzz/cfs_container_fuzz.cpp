// The CFS container through load_cfs. The input is taken twice:
//  - as the plaintext of a CFS file (gzip member, then the pad), enciphered
//    here under the build key, so the fuzzer works on the gzip and pad
//    layers rather than on noise;
//  - as the file itself, so the cipher layer sees arbitrary bytes too.
// The file lives in a memory file and is loaded through its /proc path. The
// expected outcome comes from a model written here: its own triple-DES CFB
// (OpenSSL's EVP interface, not the program's cipher function), the pad
// rule, and a plain zlib inflate of the gzip member.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "cfs/cfs.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"

namespace {

struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::vector<std::uint8_t> tdes_cfb64(const std::vector<std::uint8_t>& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
  FUZZ_CHECK(ctx != nullptr);
  FUZZ_CHECK(EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cfb64(), nullptr, UCODEPUSH_CFS_KEY,
                               UCODEPUSH_CFS_IV, encrypt ? 1 : 0) == 1);
  std::vector<std::uint8_t> out(in.size() + EVP_MAX_BLOCK_LENGTH);
  int n = 0;
  if (!in.empty()) {
    FUZZ_CHECK(
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
  }
  int tail = 0;
  FUZZ_CHECK(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1);
  FUZZ_CHECK(static_cast<std::size_t>(n + tail) == in.size());
  out.resize(in.size());
  return out;
}

// The rule text a CFS plaintext should give, or false when the load must
// fail with code 4 (empty file, pad count past the start, or no complete
// gzip member in front of the pad).
bool expected_text(const std::vector<std::uint8_t>& plain, std::string& text) {
  if (plain.empty()) return false;
  const std::size_t pad = plain.back();
  if (pad > plain.size()) return false;
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size() - pad);
  std::vector<char> piece(1 << 16);
  bool ok = false;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(piece.data());
    s.avail_out = static_cast<uInt>(piece.size());
    const int r = inflate(&s, Z_NO_FLUSH);
    text.append(piece.data(), piece.size() - s.avail_out);
    if (r == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (r != Z_OK || s.avail_out != 0) break;  // an error, or input used up short of the end
  }
  inflateEnd(&s);
  return ok;
}

// A memory file holding the CFS; load_cfs opens it by its /proc path.
struct memory_file {
  int fd = -1;
  std::string path;
  memory_file() {
    fd = memfd_create("cfs", 0);
    FUZZ_CHECK(fd >= 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  ~memory_file() { close(fd); }
  void hold(const std::vector<std::uint8_t>& bytes) const {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
};

void check_load(const memory_file& file, const std::vector<std::uint8_t>& cipher_text,
                const std::vector<std::uint8_t>& plain) {
  file.hold(cipher_text);
  constexpr int UNSET = -77;
  cfs_error = UNSET;
  c_string text = load_cfs(file.path.c_str());
  const int code = cfs_last_error();

  std::string want;
  if (expected_text(plain, want)) {
    FUZZ_CHECK(text != nullptr);
    FUZZ_CHECK(code == UNSET);  // a successful load leaves the code alone
    // The text holds exactly the member's content and its terminator; a
    // shorter text would make this read run past its block.
    FUZZ_CHECK(std::memcmp(text.get(), want.data(), want.size()) == 0);
    FUZZ_CHECK(text.get()[want.size()] == '\0');
  } else {
    FUZZ_CHECK(text == nullptr);
    FUZZ_CHECK(code == CFS_ERR_DECRYPT);
  }
}

}  // namespace

int fuzz_cfs_container(const std::uint8_t* data, std::size_t size) {
  // A gzip member can expand a thousandfold; keep the texts in megabytes.
  if (size > 16384) return 0;
  static const memory_file file;
  const std::vector<std::uint8_t> input(data, data + size);
  check_load(file, tdes_cfb64(input, true), input);
  check_load(file, input, tdes_cfb64(input, false));
  return 0;
}

UCP_FUZZ_ENTRY(fuzz_cfs_container)
