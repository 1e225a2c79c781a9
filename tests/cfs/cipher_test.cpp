// The rules-file cipher: EVP triple DES CFB64 against the DES interface and
// against 64-bit CFB built by hand from the raw block function; openssl's
// command-line des-ede3-cfb against the same.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "build_config.h"
#include "cfs/cfs.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/process.h"

// The DES interface is deprecated in OpenSSL 3; it is the reference here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

using bytes = std::vector<std::uint8_t>;

struct schedules {
  DES_key_schedule k1, k2, k3;
};

schedules make_schedules(const bytes& key) {
  schedules s{};
  DES_cblock b{};
  std::memcpy(b, key.data(), 8);
  DES_set_key_unchecked(&b, &s.k1);
  std::memcpy(b, key.data() + 8, 8);
  DES_set_key_unchecked(&b, &s.k2);
  std::memcpy(b, key.data() + 16, 8);
  DES_set_key_unchecked(&b, &s.k3);
  return s;
}

// DES_ede3_cfb64_encrypt over the whole buffer, as the original reader does.
bytes des_api_cfb64(const bytes& key, const bytes& iv, const bytes& in, bool encrypt) {
  schedules s = make_schedules(key);
  DES_cblock vec{};
  std::memcpy(vec, iv.data(), 8);
  int num = 0;
  bytes out(in.size());
  DES_ede3_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &s.k1, &s.k2, &s.k3,
                         &vec, &num, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  return out;
}

// 64-bit CFB from the block function alone: keystream block 0 is E(IV),
// block j is E(ciphertext block j-1); E is encrypt K1, decrypt K2, encrypt K3.
bytes block_cfb64(const bytes& key, const bytes& iv, const bytes& in, bool encrypt) {
  schedules s = make_schedules(key);
  bytes out(in.size());
  DES_cblock feed{};
  std::memcpy(feed, iv.data(), 8);
  for (std::size_t off = 0; off < in.size(); off += 8) {
    DES_cblock ks{};
    DES_ecb3_encrypt(&feed, &ks, &s.k1, &s.k2, &s.k3, DES_ENCRYPT);
    const std::size_t n = std::min<std::size_t>(8, in.size() - off);
    for (std::size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ ks[i];
    const bytes& cipher = encrypt ? out : in;
    if (n == 8) std::memcpy(feed, cipher.data() + off, 8);
  }
  return out;
}

bool parity_ok(const bytes& key) {
  for (std::size_t i = 0; i < 24; i += 8) {
    DES_cblock b{};
    std::memcpy(b, key.data() + i, 8);
    if (DES_check_key_parity(&b) != 1) return false;
  }
  return true;
}

bool has_weak_part(const bytes& key) {
  for (std::size_t i = 0; i < 24; i += 8) {
    DES_cblock b{};
    std::memcpy(b, key.data() + i, 8);
    if (DES_is_weak_key(&b) == 1) return true;
  }
  return false;
}

bytes pattern_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

bytes build_key() {
  return bytes(UCODEPUSH_CFS_KEY, UCODEPUSH_CFS_KEY + 24);
}
bytes build_iv() {
  return bytes(UCODEPUSH_CFS_IV, UCODEPUSH_CFS_IV + 8);
}

int evp_cipher(const bytes& key, const bytes& iv, bytes& buf, bool encrypt) {
  return cfs_cipher_with(std::span<const std::uint8_t, 24>(key.data(), 24),
                         std::span<const std::uint8_t, 8>(iv.data(), 8), buf, encrypt);
}

struct key_case {
  const char* name;
  bytes key;
  bool want_parity_ok;
  bool want_weak;
};

std::vector<key_case> key_cases() {
  // Every byte even parity: DES_set_key_checked would refuse it.
  bytes even(24);
  for (std::size_t i = 0; i < 24; ++i) even[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
  for (auto& b : even) {
    if (__builtin_popcount(b) % 2 == 1) b ^= 0x01;
  }
  // K1 and K3 weak keys of DES, K2 a semi-weak one.
  const bytes weak = from_hex(
      "0101010101010101"
      "01fe01fe01fe01fe"
      "fefefefefefefefe");
  // K1 = K2: the whole thing degenerates to single DES under K3.
  const bytes k1_k2 = from_hex(
      "133457799bbcdff1"
      "133457799bbcdff1"
      "0e329232ea6d0d73");
  return {
      {"build key", build_key(), parity_ok(build_key()), has_weak_part(build_key())},
      {"wrong parity", even, false, false},
      {"weak keys", weak, true, true},
      {"K1 equal to K2", k1_k2, true, false},
  };
}

}  // namespace

TEST(CfsCipher, EvpEqualsDesInterfaceAndHandBuiltCfb64) {
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000};
  const bytes iv2 = from_hex("fedcba9876543210");
  for (const key_case& kc : key_cases()) {
    SCOPED_TRACE(kc.name);
    ASSERT_EQ(parity_ok(kc.key), kc.want_parity_ok) << "fixture key parity";
    ASSERT_EQ(has_weak_part(kc.key), kc.want_weak) << "fixture key weakness";
    for (const bytes& iv : {build_iv(), iv2}) {
      for (std::size_t len : lengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        const bytes plain = pattern_bytes(len, static_cast<unsigned>(len + 1));
        const bytes want_cipher = des_api_cfb64(kc.key, iv, plain, true);
        ASSERT_EQ(want_cipher, block_cfb64(kc.key, iv, plain, true)) << "references disagree";

        bytes buf = plain;
        ASSERT_EQ(evp_cipher(kc.key, iv, buf, true), 0);
        EXPECT_EQ(buf, want_cipher) << "encipher";

        // The reader's direction: DES_DECRYPT over the ciphertext.
        const bytes want_plain = des_api_cfb64(kc.key, iv, want_cipher, false);
        ASSERT_EQ(want_plain, plain);
        ASSERT_EQ(evp_cipher(kc.key, iv, buf, false), 0);
        EXPECT_EQ(buf, want_plain) << "decipher";
      }
    }
  }
}

TEST(CfsCipher, BuildSettingsAreTheCipherOfCfsCipher) {
  const bytes plain = pattern_bytes(100, 7);
  bytes buf = plain;
  ASSERT_EQ(cfs_cipher(buf, true), 0);
  EXPECT_EQ(buf, des_api_cfb64(build_key(), build_iv(), plain, true));
  // Every call starts again from the initial vector.
  bytes again = plain;
  ASSERT_EQ(cfs_cipher(again, true), 0);
  EXPECT_EQ(again, buf);
  ASSERT_EQ(cfs_cipher(buf, false), 0);
  EXPECT_EQ(buf, plain);
}

// The container's independent writer is `openssl enc -des-ede3-cfb`: it must
// be the 64-bit CFB mode, not CFB1 or CFB8.
TEST(CfsCipher, OpensslDesEde3CfbIsCfb64UnderTheBuildSettings) {
  scratch_dir dir;
  const bytes key = from_hex(CFS_KEY_HEX);
  const bytes iv = from_hex(CFS_IV_HEX);
  ASSERT_EQ(key, build_key()) << "compile definitions and build_config.h disagree";
  ASSERT_EQ(iv, build_iv());
  const bytes plain = pattern_bytes(45, 3);
  write_file(dir.file("plain"), plain);
  const auto r =
      run_process({.argv = {OPENSSL_PROGRAM, "enc", "-des-ede3-cfb", "-K", CFS_KEY_HEX, "-iv",
                            CFS_IV_HEX, "-in", dir.file("plain"), "-out", dir.file("cipher")}});
  ASSERT_EQ(r.code, 0) << r.err;
  const bytes got = read_file_bytes(dir.file("cipher"));
  EXPECT_EQ(got, block_cfb64(key, iv, plain, true));
  bytes ours = plain;
  ASSERT_EQ(cfs_cipher(ours, true), 0);
  EXPECT_EQ(got, ours);
}

#pragma GCC diagnostic pop
