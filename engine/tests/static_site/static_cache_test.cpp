// A site's cache on its own: it stays within its byte bound whatever is
// asked of it, keeps what was used last, and keeps no file above its size
// limit.
#include <gtest/gtest.h>

#include <string>

#include "reconciler/static_site/cache.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  SiteCache make(SiteCacheLimits limits) {
    return SiteCache(make_site_tree(tmp / "site", tmp / "site" / "index.html"), limits);
  }

  // Looks the file up and reads it as a request would.
  std::shared_ptr<const PathInfo> read(SiteCache& cache, const std::string& rel) {
    const fs::path path = tmp / "site" / rel;
    return testing::block_on(rt, cache.with_body(path, cache.lookup(path), true));
  }

  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
};

TEST_F(CacheTest, StaysWithinItsBoundAndKeepsWhatWasUsedLast) {
  constexpr std::size_t kBound = 64 * 1024;
  std::string text;
  while (text.size() < 10 * 1024) text += "let x = " + std::to_string(text.size()) + ";\n";
  for (int i = 0; i < 20; ++i) testing::write_file(tmp / "site" / ("f" + std::to_string(i) + ".js"), text);
  SiteCache cache = make({.max_bytes = kBound});
  for (int i = 0; i < 20; ++i) {
    auto info = read(cache, "f" + std::to_string(i) + ".js");
    ASSERT_TRUE(info && info->body);
    EXPECT_EQ(info->body->identity, text);
    EXPECT_FALSE(info->body->gzip.empty());
    EXPECT_LE(cache.bytes(), kBound);
  }
  EXPECT_TRUE(cache.lookup(tmp / "site/f19.js")->body);
  EXPECT_FALSE(cache.lookup(tmp / "site/f0.js")->body);

  // Paths that name nothing cost memory too: asked for by the thousand,
  // they still fit.
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(cache.lookup(tmp / "site" / (std::string(200, 'x') + std::to_string(i)))->kind, FileKind::Missing);
  }
  EXPECT_LE(cache.bytes(), kBound);
}

TEST_F(CacheTest, KeepsNoFileAboveItsSizeLimit) {
  testing::write_file(tmp / "site/big.bin", std::string(4096, 'b'));
  SiteCache cache = make({.max_file_size = 1024});
  auto info = read(cache, "big.bin");
  ASSERT_TRUE(info && info->body);
  EXPECT_EQ(info->body->identity.size(), 4096u);
  EXPECT_FALSE(cache.lookup(tmp / "site/big.bin")->body);
  EXPECT_LT(cache.bytes(), 4096u);
}

}  // namespace
}  // namespace brindle::reconciler
