#pragma once
// A fresh directory below the test temporary directory, removed with
// everything in it when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `content` to a new numbered file inside; its path, for a command line.
  std::string write_input(std::string_view content);

 private:
  std::filesystem::path path_;
  int inputs_ = 0;
};

// Writes a file whole, creating its missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// A whole file's content; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Fills the file system under `path` with one file, in pages, until a write
// finds it full: what is left is a part of a page at the end of each file
// already there.
void fill_file_system(const std::filesystem::path& path);

}  // namespace brindle::testing
