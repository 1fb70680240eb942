#pragma once
// The web build output as the asset table holds it: each regular file under
// its key, in key order, compressed with Brotli and checked by decompressing
// it again.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brindle::desktop::assets {

struct DistFile {
  std::string key;  // "/" + the path below the build output, "/" between names
  std::filesystem::path path;
};

// Every file below `dist` in key order. Fails for anything that is neither
// a regular file nor a directory (a link included), naming it, and for a
// build output without "index.html".
Result<std::vector<DistFile>> list_dist(const std::filesystem::path& dist);

Result<std::string> read_file(const std::filesystem::path& path);

// Brotli at its highest quality, with a window as large as the file.
using Compressor = std::function<std::string(std::string_view)>;
std::string compress_best(std::string_view plain);

struct CompressedFile {
  DistFile file;
  std::string compressed;
  std::size_t plain_size = 0;
};

// Reads and compresses every file; a file whose compressed bytes do not
// decompress to exactly its own fails, naming it.
Result<std::vector<CompressedFile>> compress_dist(const std::filesystem::path& dist, const Compressor& compress);

// The C++ source of a table of these files: one array of string-literal
// chunks per file (three-digit octal escapes for every byte that is not
// plain printable ASCII) and `std::span<const AssetEntry> <function>()` in
// namespace `space` with each array's explicit length.
std::string table_source(const std::vector<CompressedFile>& files, std::string_view space, std::string_view function);

}  // namespace brindle::desktop::assets
