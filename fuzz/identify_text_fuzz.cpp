// IDENTIFY text handling: the model number (get_full_mn_sz) and the full
// firmware revision (get_full_fw) built from arbitrary 512-byte answers,
// through the functions that take the answers as buffers, against models of
// the text rules written here. The output buffers are heap blocks of exactly
// the size the caller claims, so a write past them is caught.
//
// Input: flags, model buffer size, revision buffer size, a 16-bit count of
// bytes the vendor form's transfer wrote, the first answer (512 bytes), then
// what that transfer wrote over it. Missing bytes are zero.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata.h"
#include "build_config.h"
#include "fuzz_check.h"
#include "fuzz_targets.h"

namespace {

constexpr std::size_t ANSWER = 512;

// Space, HT, LF, VT and CR; not FF, not NUL.
bool is_blank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
}

std::uint16_t word(const std::vector<std::uint8_t>& a, std::size_t n) {
  return static_cast<std::uint16_t>(a[2 * n] | a[2 * n + 1] << 8);
}

std::uint64_t le(const std::vector<std::uint8_t>& a, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t{a[at + i]} << (8 * i);
  return v;
}

struct model_text {
  std::string text;
  std::uint64_t capacity = 0;
};

model_text model_model(const std::vector<std::uint8_t>& id) {
  model_text m;
  m.capacity = (word(id, 83) & (1u << 10)) != 0 ? le(id, 200, 8) : le(id, 120, 4);
  std::string raw;
  for (std::size_t k = 0; k < 20; ++k) {
    raw.push_back(static_cast<char>(id[54 + 2 * k + 1]));
    raw.push_back(static_cast<char>(id[54 + 2 * k]));
  }
  raw.resize(std::strlen(raw.c_str()));
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && is_blank(static_cast<std::uint8_t>(raw[b]))) ++b;
  while (e > b && is_blank(static_cast<std::uint8_t>(raw[e - 1]))) --e;
  m.text = raw.substr(b, e - b);
  return m;
}

// The whole output buffer after get_full_fw, and its result.
struct fw_text {
  std::vector<char> out;
  int result = 0;
};

fw_text fw_model(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second,
                 std::size_t len) {
  fw_text f;
  f.out.assign(len, '\0');
  std::size_t pos = 0;
  const auto place = [&](std::uint8_t c) {
    if (!is_blank(c)) f.out[pos++] = static_cast<char>(c);
  };
  if (first[275] == UCODEPUSH_VENDOR_MARKER) {
    int dots = 0;
    for (std::size_t i = 0; i < 40; ++i) {
      const std::uint8_t c = second[i];
      if (c == 0) break;
      if (c == '.' && ++dots == 4) break;
      place(c);
    }
    const std::size_t gap = pos;
    pos = gap + 1;
    for (std::size_t i = 464; i < 468; ++i) place(second[i]);
    if (pos > gap + 1) {
      f.out[gap] = '.';
    } else {
      pos = gap;
    }
  } else if (word(second, 0) == word(first, 0)) {
    for (std::size_t k = 0; k < 8; k += 2) {
      place(first[46 + k + 1]);
      place(first[46 + k]);
    }
  } else {
    for (std::size_t i = 0; i < 40 && second[i] != 0; ++i) place(second[i]);
  }
  f.result = static_cast<int>(pos);
  return f;
}

std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t i) {
  return i < size ? data[i] : 0;
}

}  // namespace

int fuzz_identify_text(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t HEAD = 5;
  const std::uint8_t flags = byte_at(data, size, 0);
  const std::uint32_t mn_len = FULL_MN_MIN_LEN + byte_at(data, size, 1) % 24u;
  const std::uint32_t fw_len = FULL_FW_MIN_LEN + byte_at(data, size, 2) % 24u;
  const std::size_t written =
      static_cast<std::size_t>(byte_at(data, size, 3) | byte_at(data, size, 4) << 8) % (ANSWER + 1);

  std::vector<std::uint8_t> first(ANSWER);
  for (std::size_t i = 0; i < ANSWER; ++i) first[i] = byte_at(data, size, HEAD + i);
  // Flag bit 0 marks the drive, so both forms of the revision are reached.
  if ((flags & 1) != 0) first[275] = UCODEPUSH_VENDOR_MARKER;
  std::vector<std::uint8_t> second = first;
  for (std::size_t i = 0; i < written; ++i) second[i] = byte_at(data, size, HEAD + ANSWER + i);

  // Model number and capacity.
  {
    std::unique_ptr<char[]> out(new char[mn_len]);
    std::memset(out.get(), 0x7f, mn_len);
    std::uint64_t capacity = ~std::uint64_t{0};
    const int n = model_from_identify(first.data(), out.get(), mn_len, &capacity);
    const model_text want = model_model(first);
    FUZZ_CHECK(n >= 0 && n <= 40);
    FUZZ_CHECK(static_cast<std::size_t>(n) == want.text.size());
    FUZZ_CHECK(std::memcmp(out.get(), want.text.data(), want.text.size()) == 0);
    FUZZ_CHECK(out[static_cast<std::size_t>(n)] == '\0');
    for (std::size_t i = 40; i < mn_len; ++i) FUZZ_CHECK(out[i] == '\0');
    FUZZ_CHECK(capacity == want.capacity);
  }

  // Full firmware revision.
  {
    std::unique_ptr<char[]> out(new char[fw_len]);
    std::memset(out.get(), 0x7f, fw_len);
    const int n = full_fw_from_answers(first.data(), second.data(), out.get(), fw_len);
    const fw_text want = fw_model(first, second, fw_len);
    FUZZ_CHECK(n == want.result);
    FUZZ_CHECK(n >= 0 && n <= 45);
    FUZZ_CHECK(std::memcmp(out.get(), want.out.data(), fw_len) == 0);
  }

  // Buffers one byte short are refused and left alone.
  {
    char small[FULL_FW_MIN_LEN - 1];
    std::memset(small, 0x7f, sizeof small);
    std::uint64_t capacity = 1;
    FUZZ_CHECK(model_from_identify(first.data(), small, FULL_MN_MIN_LEN - 1, &capacity) < 0);
    FUZZ_CHECK(full_fw_from_answers(first.data(), second.data(), small, FULL_FW_MIN_LEN - 1) < 0);
    for (const char c : small) FUZZ_CHECK(c == 0x7f);
    FUZZ_CHECK(capacity == 1);
  }
  return 0;
}

UCP_FUZZ_ENTRY(fuzz_identify_text)
