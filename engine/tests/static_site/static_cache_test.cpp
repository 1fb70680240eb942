// A site's cache on its own: it stays within its byte bound whatever is
// asked of it, keeps what was used last, and keeps no file above its size
// limit.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

#include <fmt/format.h>

#include "reconciler/static_site/cache.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;

// What the allocator has handed out and not taken back, in all arenas.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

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

// Each key was stored twice and counted once, the compressed forms kept the
// compressors' worst-case buffers and a body the doubled capacity of its
// read, and the fixed charge per entry was below what an entry takes: 120,000
// missing paths grew the process by about twice the bound. What an entry
// holds is now what it is charged; the allocator's bookkeeping beyond it
// stays under kOverhead.
TEST_F(CacheTest, MemoryGrowsByNoMoreThanTheBound) {
  constexpr std::size_t kOverhead = 512 * 1024;
  struct Case {
    std::string name;
    SiteCacheLimits limits;
    int paths;
    bool files;  // paths that name small files, read with their compressed forms
  };
  std::string text;
  while (text.size() < 6000) text += "function f" + std::to_string(text.size()) + "() { return 1; }\n";
  for (int i = 0; i < 400; ++i) {
    testing::write_file(tmp / "site" / fmt::format("assets/build/chunks/{:03d}/module-{:04d}.js", i % 7, i), text);
  }
  const Case cases[] = {
      {"missing paths", {}, 120'000, false},
      {"small files", {.max_bytes = 1024 * 1024}, 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = heap_in_use();
    {
      SiteCache cache = make(c.limits);
      for (int i = 0; i < c.paths; ++i) {
        if (c.files) {
          ASSERT_TRUE(read(cache, fmt::format("assets/build/chunks/{:03d}/module-{:04d}.js", i % 7, i)));
        } else {
          cache.lookup(tmp / "site" / fmt::format("assets/missing/page-{:06d}.html", i));
        }
      }
      const std::size_t grown = heap_in_use() - before;
      EXPECT_LE(cache.bytes(), c.limits.max_bytes);
      EXPECT_GT(cache.bytes(), c.limits.max_bytes * 9 / 10);  // full, so the bound is what is measured
      EXPECT_LE(grown, c.limits.max_bytes + kOverhead) << "charged " << cache.bytes();
    }
  }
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
