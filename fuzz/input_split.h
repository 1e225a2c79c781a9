// Cuts a fuzz input into NUL-separated strings: the first `count - 1` parts
// end at a NUL byte, the last one runs to the end of the input (and, used as
// a C string, to its first NUL). Missing parts are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<std::string> split_input(const std::uint8_t* data, std::size_t size,
                                            std::size_t count) {
  std::vector<std::string> parts(count);
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' && part + 1 < count) {
      ++part;
      continue;
    }
    parts[part].push_back(c);
  }
  // Used as C strings: the last part ends at its first NUL, as a caller
  // holding it would see it.
  std::string& last = parts[count - 1];
  const std::size_t nul = last.find('\0');
  if (nul != std::string::npos) last.resize(nul);
  return parts;
}

}  // namespace fuzz
