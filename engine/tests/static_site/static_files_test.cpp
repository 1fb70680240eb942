// The pure parts of a static site: mount paths, content types, byte ranges
// and the inside-the-tree rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "reconciler/static_site/files.hpp"
#include "reconciler/static_site/server.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;

// A leading slash is added only where it is lacking, so "app" and "/app" give the same mount. The
// empty string and the bare dot forms give "/".
TEST(StaticSite, MountPathFromRootPath) {
  struct Case {
    std::string root_path, mount;
  };
  const Case cases[] = {
      {"", "/"}, {".", "/"}, {"./", "/"}, {"/", "/"}, {"app", "/app"}, {"/app", "/app"}, {"docs/v1", "/docs/v1"},
      {"./app", "/./app"},  // only "." and "./" themselves mean the root
  };
  for (const auto& c : cases) EXPECT_EQ(mount_path(c.root_path), c.mount) << c.root_path;
}

// The whole suffix has to match, case included: "/a.js.map" contains ".js" but ends in ".map", so
// it gets the fallback type, as "/page.HTML" does.
TEST(StaticSite, SpaContentTypeBySuffixCaseSensitive) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a.js", "application/javascript"},
      {"/a.css", "text/css"},
      {"/a.json", "application/json"},
      {"/a.txt", "text/plain"},
      {"/page.HTML", "application/octet-stream"},
      {"/page.htm", "application/octet-stream"},
      {"/a.js.map", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(spa_content_type(c.path), c.type) << c.path;
}

// Unlike the single-page table above, case is ignored here and more types are known. Only the last
// extension counts: "archive.tar.gz" is typed by ".gz". A name without an extension gets
// application/octet-stream.
TEST(StaticSite, FileContentTypeByExtensionAnyCase) {
  struct Case {
    std::string file, type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"logo.PNG", "image/png"},
      {"font.woff2", "font/woff2"},
      {"app.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/gzip"},
      // The extension as std::filesystem has it, though the name is read as text.
      {"site/.html", "application/octet-stream"},
      {"assets.js/README", "application/octet-stream"},
      {"/srv/site/lib/app.JS", "text/javascript; charset=utf-8"},
      {"style.css.", "application/octet-stream"},
      {"..", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_content_type(c.file), c.type) << c.file;
}

TEST(StaticSite, ByteRanges) {
  using K = ByteRange::Kind;
  struct Case {
    std::string header;
    std::uint64_t size;
    K kind;
    // Both ends are inclusive. They keep their zeros in the cases that are not a Part, where they
    // are not compared.
    std::uint64_t first = 0, last = 0;
  };
  // For 10 bytes, "bytes=-3" means the last three, 10 - 3 = 7 up to 9; a suffix of 30 is cut to
  // the whole file but stays a Part. An end beyond the file is cut to 9, while a start at 10 is
  // already past it and unsatisfiable. A header that is malformed, reversed, multiple or too large
  // for the number type is ignored and gives Whole.
  const Case cases[] = {
      {"bytes=0-4", 10, K::Part, 0, 4},
      {"bytes=5-", 10, K::Part, 5, 9},
      {"bytes=-3", 10, K::Part, 7, 9},
      {"bytes=-30", 10, K::Part, 0, 9},
      {"bytes=8-100", 10, K::Part, 8, 9},
      {"Bytes=1-1", 10, K::Part, 1, 1},
      {"bytes=10-", 10, K::Unsatisfiable},
      {"bytes=10-20", 10, K::Unsatisfiable},
      {"bytes=-0", 10, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=5-4", 10, K::Whole},
      {"bytes=0-1,3-4", 10, K::Whole},
      {"bytes=a-b", 10, K::Whole},
      {"items=0-1", 10, K::Whole},
      {"bytes=99999999999999999999-", 10, K::Whole},
      {"", 10, K::Whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

// Inside and outside are decided on the path after links are followed, so a link is judged by
// where it leads and not by where it lies.
TEST(StaticSite, OnlyRealPathsInsideTheTreeResolve) {
  testing::TempDir tmp;
  testing::write_file(tmp / "site/a.txt", "a");
  testing::write_file(tmp / "site-other/b.txt", "b");
  // A relative link target is read from the link's own directory: "../site-other/b.txt" leaves
  // tmp/site and lands in its sibling.
  fs::create_symlink("a.txt", tmp / "site/inner");
  fs::create_symlink("/etc/passwd", tmp / "site/passwd");
  fs::create_symlink("../site-other/b.txt", tmp / "site/sibling");
  // The results are compared with fully resolved paths, so the root has to be canonical too.
  // Otherwise a link in the temporary directory's own path would make the comparisons fail.
  const fs::path root = fs::canonical(tmp / "site");
  EXPECT_EQ(resolve_inside(root, tmp / "site/a.txt"), root / "a.txt");
  EXPECT_EQ(resolve_inside(root, tmp / "site/inner"), root / "a.txt");
  EXPECT_EQ(resolve_inside(root, tmp / "site"), root);
  EXPECT_EQ(resolve_inside(root, tmp / "site/passwd"), std::nullopt);
  // A directory whose name starts like the root's is still outside.
  EXPECT_EQ(resolve_inside(root, tmp / "site/sibling"), std::nullopt);
  // A path that does not exist gives the same nullopt as one that leads outside; the result does
  // not tell the two apart.
  EXPECT_EQ(resolve_inside(root, tmp / "site/missing"), std::nullopt);
}

}  // namespace
}  // namespace brindle::reconciler
