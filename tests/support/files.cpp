// Per-test scratch directories under $TMPDIR and whole-file helpers.
#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// An empty value means no root has been made yet; root_dir() fills it on first use and
// remove_root() tests it.
std::string g_root;  // per-process scratch root, removed at exit

// Runs as an exit handler, so the error_code overload is used: a directory that cannot be removed
// is ignored rather than raised as an exception during exit.
void remove_root() {
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
}

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
// the pattern; the copy then holds the final name.
std::string make_unique_dir(const std::string& pattern) {
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  return buf.data();
}

const std::string& root_dir() {
  if (g_root.empty()) {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    g_root = make_unique_dir(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                             "/ucp-test-XXXXXX");
    // Registered once per process, and only after the directory exists, because later calls find
    // g_root filled.
    std::atexit(remove_root);
  }
  return g_root;
}

std::string sanitize(std::string s) {
  for (char& c : s) {
    // Slashes in parameterized test names become underscores, so "All/Suite.Case/0" gives one
    // directory level, "All_Suite.Case_0". The cast matters because isalnum is undefined for
    // negative char values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  }
  return s;
}

}  // namespace

std::string temp_dir() {
  std::string name = "no-test";
  // GoogleTest returns null here when no test is running, for instance in set-up of a whole suite;
  // such files go to "no-test".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = sanitize(std::string(info->test_suite_name()) + "." + info->name());
  }
  const fs::path dir = fs::path(root_dir()) / name;
  fs::create_directories(dir);
  return dir.string();
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check after it also catches an error that shows only at the
  // last write.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void write_file(const std::string& path, const std::string& content) {
  write_file(path, std::vector<std::uint8_t>(content.begin(), content.end()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return {s.begin(), s.end()};
}

std::string write_temp_file(const std::string& name, const std::vector<std::uint8_t>& content) {
  const fs::path rel(name);
  if (name.empty() || rel.is_absolute())
    throw std::invalid_argument("write_temp_file: bad name " + name);
  // The test is per path component: "a/../b" is refused, while a name such as "a..b" passes.
  for (const auto& part : rel) {
    if (part == "..") throw std::invalid_argument("write_temp_file: bad name " + name);
  }
  const fs::path p = fs::path(temp_dir()) / rel;
  fs::create_directories(p.parent_path());
  write_file(p.string(), content);
  return p.string();
}

std::string write_temp_file(const std::string& name, const std::string& content) {
  return write_temp_file(name, std::vector<std::uint8_t>(content.begin(), content.end()));
}

// The suffix chosen by mkdtemp keeps several holders in the same test apart.
scratch_dir::scratch_dir() : path(make_unique_dir(temp_dir() + "/scratch.XXXXXX")) {}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}
