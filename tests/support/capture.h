// Captures what a call writes to standard output and standard error, through
// the descriptors 1 and 2 themselves, so stdio and perror are both caught.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_capture {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Points descriptor `fd` at a temporary file until destroyed.
struct redirect {
  int fd;
  int saved;
  file_ptr file;

  explicit redirect(int target) : fd(target), saved(-1), file(std::tmpfile()) {
    if (!file) throw std::runtime_error("tmpfile failed");
    saved = ::dup(fd);
    if (saved < 0 || ::dup2(::fileno(file.get()), fd) < 0) {
      throw std::runtime_error("dup2 failed");
    }
  }
  redirect(const redirect&) = delete;
  redirect& operator=(const redirect&) = delete;
  ~redirect() { restore(); }

  void restore() {
    if (saved >= 0) {
      ::dup2(saved, fd);
      ::close(saved);
      saved = -1;
    }
  }

  std::string text() {
    restore();
    std::string s;
    std::rewind(file.get());
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) s.append(buf, n);
    return s;
  }
};

struct output {
  std::string out;
  std::string err;
};

// Runs f() with both streams captured; returns what it wrote. Keep gtest
// assertions out of f: their messages would be captured too.
template <class F>
output capture(F&& f) {
  std::fflush(stdout);
  std::fflush(stderr);
  redirect out(1);
  redirect err(2);
  f();
  std::fflush(stdout);
  std::fflush(stderr);
  output o;
  o.out = out.text();
  o.err = err.text();
  return o;
}

}  // namespace test_capture
