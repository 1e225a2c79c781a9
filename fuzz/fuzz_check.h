// Shared by the fuzz targets: the check macro and the entry-point macro.
//
// Each target is a plain function `int fuzz_<name>(const uint8_t*, size_t)`.
// Built for libFuzzer (UCP_LIBFUZZER defined) a failed check prints what
// failed and aborts, which libFuzzer records as a crash with its input. Built
// into the corpus replay test, a failed check throws, so the test can name
// the input file and go on with the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
  const std::string msg =
      std::string(file) + ":" + std::to_string(line) + ": check failed: " + what;
#ifdef UCP_LIBFUZZER
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
#else
  throw std::runtime_error(msg);
#endif
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Defines libFuzzer's entry point for one target function in the fuzz build.
#ifdef UCP_LIBFUZZER
#define UCP_FUZZ_ENTRY(fn)                                                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fn(data, size);                                                            \
  }
#else
#define UCP_FUZZ_ENTRY(fn)
#endif
