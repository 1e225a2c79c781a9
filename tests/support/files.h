// Files of a test: one scratch directory per test (created on first use, all
// of them removed when the test process exits), fresh sub-directories of it,
// and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The current test's scratch directory.
std::string temp_dir();

// Writes a file into temp_dir() (sub-directories are created) and returns
// its path. `name` is relative and has no "..".
std::string write_temp_file(const std::string& name, const std::string& content);
std::string write_temp_file(const std::string& name, const std::vector<std::uint8_t>& content);

// Whole files at any path. A file that cannot be written fails the test; one
// that cannot be read gives an empty text.
void write_file(const std::string& path, const std::string& content);
void write_file(const std::string& path, const std::vector<std::uint8_t>& content);
std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_file_bytes(const std::string& path);

// A fresh, empty directory inside temp_dir(), removed with all it holds when
// the holder goes.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir();
  // The path of `name` in the directory.
  std::string file(const std::string& name) const { return (path / name).string(); }
};
