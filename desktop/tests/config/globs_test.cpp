/*
 * Covers two kinds of pattern and the resolution of paths. TextGlob matches a whole text and gives
 * slashes no special meaning; PathGlob takes a literal base and a pattern tail, and matches
 * component by component. resolve_path() works out where a path leads through links and dots, even
 * when parts of it do not exist. Compiling and resolving can both fail, and the tests keep such a
 * refusal apart from a pattern that merely does not match.
 */
#include "config/globs.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "support/temp_dir.hpp"

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;

TEST(GlobTest, TextGlobsMatchWholeTextsAndStarsCrossSlashes) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "main", true},
      {"*", "a/b:c", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"http://*", "http://localhost:8080/a/b", true},
      {"http://*", "http://", true},
      {"http://*", "https://x", false},
      {"http://*", " http://x", false},
      {"mailto:*", "mailto:a", true},
      {"mailto:*", "mailtox", false},
      {"panel-?", "panel-1", true},
      {"panel-?", "panel-12", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[!abc]x", "dx", true},
      {"[^abc]x", "ax", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"a*b*c", "abcbc", true},
      {"*.js", "index-Ab12Cd34.js", true},
      // Many stars against a long text that fails: still answered.
      {"*a*a*a*a*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
  };
  for (const auto& c : cases) {
    auto glob = TextGlob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(GlobTest, PatternsThatDoNotParseAreRefused) {
  // Either a set is never closed, or a backslash has nothing after it to escape.
  for (std::string_view pattern : {"[main", "[!", "main\\", "a[b-"}) {
    EXPECT_FALSE(TextGlob::compile(pattern)) << pattern;
  }
  // A tail may not hold . or .. as a component, and two stars must be a whole component, so a**
  // and **b/c are refused.
  for (std::string_view tail : {"..", "a/../b", "./a", "a**", "**b/c", "x[", "a/b\\"}) {
    EXPECT_FALSE(PathGlob::compile("/base", tail)) << tail;
  }
  EXPECT_FALSE(PathGlob::compile("relative", "**"));
}

TEST(GlobTest, PathGlobsMatchComponentsAndTwoStarsAnyDepth) {
  struct Case {
    std::string_view tail;
    std::string_view path;
    bool matches;
  };
  const Case cases[] = {
      {"**", "/base", true},
      {"**", "/base/a", true},
      {"**", "/base/a/b/c.txt", true},
      {"**", "/base/.hidden/x", true},
      {"**", "/basement", false},
      {"**", "/", false},
      {"**", "/other/base/a", false},
      {"", "/base", true},
      {"", "/base/a", false},
      {"*", "/base/a", true},
      {"*", "/base/.profile", true},
      {"*", "/base/a/b", false},
      {"*", "/base", false},
      {"**/*.txt", "/base/x.txt", true},
      {"**/*.txt", "/base/a/b/x.txt", true},
      {"**/*.txt", "/base/a/x.md", false},
      {"a/**/b", "/base/a/b", true},
      {"a/**/b", "/base/a/x/y/b", true},
      {"a/**/b", "/base/a/x/y", false},
      {"**/**", "/base/a", true},
  };
  for (const auto& c : cases) {
    auto glob = PathGlob::compile("/base", c.tail);
    ASSERT_TRUE(glob) << c.tail;
    EXPECT_EQ(glob->matches(fs::path(c.path)), c.matches) << c.tail << " ~ " << c.path;
  }
  // The base is taken literally, never as a pattern.
  auto literal = PathGlob::compile("/we*rd[dir", "**");
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches("/we*rd[dir/x"));
  // As a wildcard the star would take the i and match.
  EXPECT_FALSE(literal->matches("/weird[dir/x"));
}

TEST(GlobTest, PathsResolveAsTheKernelWalksThem) {
  brindle::testing::TempDir temp;
  // The temporary directory may itself lie behind a link; the expected paths below are built from
  // its real location.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real/dir");
  fs::create_directory_symlink("real", root / "link_in");
  fs::create_directory_symlink("/etc", root / "link_out");
  fs::create_symlink("/nonexistent/target", root / "dangling");
  // Points at itself, so following it never arrives and the path is refused.
  fs::create_symlink("loop", root / "loop");
  // A relative target counts from the directory that holds the link, so this one leads from
  // real/dir back to root.
  fs::create_directory_symlink("../..", root / "real/dir/up");
  const std::string r = root.string();
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;
  };
  // A .. removes a missing component like an existing one, and at the root it stays there. The
  // last text carries a zero byte; its explicit length of 4 keeps the part after it in the string.
  const Case cases[] = {
      {r + "/real/./dir/../x", root / "real/x"},
      {r + "/real//dir/", root / "real/dir"},
      {r + "/link_in/x", root / "real/x"},
      {r + "/link_out/hostname", "/etc/hostname"},
      // A link whose target does not exist yet: where a write would land.
      {r + "/dangling/x", "/nonexistent/target/x"},
      {r + "/missing/../link_out", "/etc"},
      // ".." after a link leaves the link's target, not the link.
      {r + "/link_out/../x", "/x"},
      {r + "/real/dir/up/link_in", root / "real"},
      {r + "/missing/deeper/file", root / "missing/deeper/file"},
      {"/", "/"},
      {"/../..", "/"},
      {r + "/loop/x", std::nullopt},
      {"relative/x", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_path(c.path);
    EXPECT_EQ(resolved.has_value(), c.resolved.has_value()) << c.path;
    if (resolved && c.resolved) {
      EXPECT_EQ(*resolved, *c.resolved) << c.path;
    }
  }
}

// 20,000 components once took 2.5 s to judge and 80,000 ran past 20 s,
// holding a worker: each step rebuilt the whole walked path.
TEST(GlobTest, VeryLongPathIsRefusedAtOnce) {
  std::string long_path;
  while (long_path.size() < 40000) long_path += "/x";
  EXPECT_FALSE(resolve_path(long_path));
  // Within the limit, however many components: judged as ever.
  std::string within;
  while (within.size() + 4 < PATH_MAX) within += "/.";
  // With the 4096 of Linux the loop stops at 4092 characters, and /x makes 4094, still below the
  // limit. The 2046 dot components all drop out.
  auto resolved = resolve_path(within + "/x");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, "/x");
}

}  // namespace
}  // namespace brindle::desktop::config
