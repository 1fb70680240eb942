// asset_table_generator DIST OUTPUT.cpp NAMESPACE FUNCTION
// Writes the asset table of a web build output as C++ source. A file that
// does not survive the Brotli round trip fails the build, named.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "assets/tools/dist_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle::desktop::assets;

int fail(const std::string& message) {
  fmt::print(stderr, "asset_table_generator: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: asset_table_generator DIST OUTPUT.cpp NAMESPACE FUNCTION");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  auto files = compress_dist(dist, compress_best);
  if (!files) return fail(files.error().to_string());
  std::string source = table_source(*files, argv[3], argv[4]);
  // Written beside and renamed, so that a failed run never leaves half a
  // table for the next build to compile.
  fs::path partial = output;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) return fail(fmt::format("cannot write {}", partial.string()));
  }
  std::error_code ec;
  fs::rename(partial, output, ec);
  if (ec) return fail(fmt::format("cannot write {}: {}", output.string(), ec.message()));
  return 0;
}
