/*
 * Builds small output trees in temporary directories and checks how they are listed and compressed
 * for the asset table. A listing turns a tree into sorted, slash-led keys or an error that names
 * the cause; compression also takes the compressor as an argument, which lets a test damage one
 * file's stream. Each refusal is a table row holding a function that makes or spoils the input.
 */
#include "assets/tools/dist_reader.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brindle::desktop::assets {
namespace {

namespace fs = std::filesystem;
using brindle::testing::TempDir;
using brindle::testing::write_file;

TEST(DistReaderTest, FilesAreListedInKeyOrderWithSlashKeys) {
  TempDir dist;
  // Creation order differs from key order on purpose. Keys compare as whole strings:
  // "/b/a/deep.css" comes before "/b/z.js" because 'a' is less than 'z' at the fourth character.
  write_file(dist / "index.html", "<!doctype html>");
  write_file(dist / "b/z.js", "z");
  write_file(dist / "a.txt", "a");
  write_file(dist / "b/a/deep.css", "d");
  auto files = list_dist(dist.path());
  ASSERT_TRUE(files) << files.error().to_string();
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/a.txt", "/b/a/deep.css", "/b/z.js", "/index.html"}));
}

TEST(DistReaderTest, BuildOutputThatCannotBeATableIsRefusedNamingTheCause) {
  struct Case {
    std::string_view what;
    void (*make)(const fs::path& dist);
    std::string_view named;
  };
  const Case cases[] = {
      {"no start page", [](const fs::path& d) { write_file(d / "app.js", "x"); }, "no index.html"},
      {"a link",
       [](const fs::path& d) {
         // A start page is written here too, so its absence cannot be the reason for the refusal.
         write_file(d / "index.html", "x");
         fs::create_symlink("/etc/hostname", d / "hostname");
       },
       "hostname"},
      {"a pipe",
       [](const fs::path& d) {
         write_file(d / "index.html", "x");
         ::mkfifo((d / "pipe").c_str(), 0600);
       },
       "pipe"},
  };
  for (const auto& c : cases) {
    TempDir dist;
    c.make(dist.path());
    auto files = list_dist(dist.path());
    ASSERT_FALSE(files) << c.what;
    EXPECT_NE(files.error().to_string().find(c.named), std::string::npos) << c.what << ": " << files.error().to_string();
  }
}

TEST(DistReaderTest, FileThatDoesNotSurviveTheRoundTripFailsNamingIt) {
  TempDir dist;
  write_file(dist / "index.html", "<!doctype html><p>Loading Brindle...</p>");
  write_file(dist / "assets/index-Ab12Cd34.js", "console.log('main bundle');");
  struct Case {
    std::string_view what;
    Compressor compress;
  };
  // The first row cuts the stream's leading byte, the second gives a sound stream of a longer
  // text, the third gives no stream. The second shows that decoding without an error is not
  // enough: the text must match as well.
  const Case cases[] = {
      {"a byte lost", [](std::string_view plain) { return compress_best(plain).substr(1); }},
      {"another text", [](std::string_view plain) { return compress_best(std::string(plain) + "!"); }},
      {"nothing", [](std::string_view) { return std::string(); }},
  };
  for (const auto& c : cases) {
    // Only the bundle is damaged: the error names it and no other file.
    auto damaged = [&c](std::string_view plain) {
      // The compressor is given text and no path, so the file is told by its content: the script
      // starts with "console", the page with "<!doctype".
      return plain.starts_with("console") ? c.compress(plain) : compress_best(plain);
    };
    auto files = compress_dist(dist.path(), damaged);
    ASSERT_FALSE(files) << c.what;
    EXPECT_EQ(files.error().path(), dist / "assets/index-Ab12Cd34.js") << c.what;
    EXPECT_NE(files.error().to_string().find("does not survive the Brotli round trip"), std::string::npos);
  }
  // The same tree passes with the plain compressor, so the failures above came from the damage and
  // not from the files.
  auto files = compress_dist(dist.path(), compress_best);
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(files->size(), 2u);
}

}  // namespace
}  // namespace brindle::desktop::assets
