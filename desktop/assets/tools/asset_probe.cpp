// asset_probe PATH          the key, content type and size that PATH gets
// asset_probe --verify DIST  checks that the embedded table holds exactly
//                            the files of DIST, byte for byte
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "assets/embedded_assets.hpp"
#include "assets/tools/dist_reader.hpp"

namespace {

using namespace brindle::desktop::assets;

constexpr std::string_view kUsage = "usage: asset_probe PATH | asset_probe --verify DIST";

// Exit code 1 is rare, because resolve falls back to "index.html": an unknown path prints the
// start page's key, type and size with code 0. The key printed shows which entry answered.
int probe(const AssetTable& table, std::string_view path) {
  auto asset = table.resolve(path);
  if (!asset) {
    fmt::print(stderr, "asset_probe: no answer for {}\n", path);
    return 1;
  }
  fmt::print("{} {} {}\n", asset->key, asset->content_type, asset->bytes.size());
  return 0;
}

// Compares in both directions, first files against the table and then the table against the files.
// Differences are counted instead of ending the run, so one run names them all; an unreadable
// build output ends it at once.
int verify(const AssetTable& table, const char* dist) {
  auto files = list_dist(dist);
  if (!files) {
    fmt::print(stderr, "asset_probe: {}\n", files.error().to_string());
    return 1;
  }
  int problems = 0;
  auto problem = [&problems](std::string_view what, std::string_view key) {
    fmt::print(stderr, "asset_probe: {}: {}\n", what, key);
    ++problems;
  };
  // These views point into the keys of `files`, which must stay unchanged until the second loop is
  // done.
  std::set<std::string_view> in_dist;
  for (const auto& file : *files) {
    in_dist.insert(file.key);
    const AssetEntry* entry = table.find(file.key);
    if (entry == nullptr) {
      problem("missing from the table", file.key);
      continue;
    }
    auto plain = read_file(file.path);
    auto bytes = decompress(*entry);
    if (!plain) {
      problem(plain.error().to_string(), file.key);
    } else if (!bytes) {
      problem("does not decompress", file.key);
    } else if (*bytes != *plain) {
      problem("differs from the build output", file.key);
    }
  }
  // Finds entries left over from files that the build output no longer has, which the loop above
  // cannot see.
  for (const AssetEntry* entry : table.entries()) {
    if (!in_dist.contains(entry->key)) problem("not in the build output", entry->key);
  }
  if (problems > 0) return 1;
  fmt::print("{} entries match {}\n", files->size(), dist);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const AssetTable& table = embedded_assets();
  // An argument that starts with "--" is not taken for a path, so "--verify" without a directory
  // prints the usage and exits with 2.
  if (argc == 3 && std::string_view(argv[1]) == "--verify") return verify(table, argv[2]);
  if (argc == 2 && !std::string_view(argv[1]).starts_with("--")) return probe(table, argv[1]);
  fmt::print(stderr, "{}\n", kUsage);
  return 2;
}
