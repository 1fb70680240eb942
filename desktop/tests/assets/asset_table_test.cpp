/*
 * Checks how request paths become asset keys, content types and bytes. Some tests compare a
 * prepared table with the fixture directory on disk; others build small tables from data
 * compressed on the spot, part of it damaged on purpose. A damaged entry has to count as missing,
 * so that a lookup moves on to its next candidate or, when none is left, gives no answer.
 */
#include "assets/asset_table.hpp"

#include <thread>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "assets/tools/dist_reader.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::assets {

namespace testing {
// Declared in the named namespace, because a function in the unnamed one below would have internal
// linkage and could not be defined elsewhere.
std::span<const AssetEntry> fixture_entries();
}

namespace {

// U+FFFD in UTF-8, as a macro so that it joins neighbouring literals. Keeping it a literal of its
// own also ends the hex escape: an "A" written directly after \xBF would be read as another hex
// digit.
#define FFFD "\xEF\xBF\xBD"

const std::filesystem::path kFixtureDist = BRINDLE_DESKTOP_FIXTURES "/dist";

// Built on the first call and then shared by the tests, which only read it.
const AssetTable& fixture_table() {
  static const AssetTable table(testing::fixture_entries());
  return table;
}

std::string fixture_file(std::string_view key) {
  // The leading "/" is removed because joining a path with an absolute one would discard the
  // fixture directory.
  return brindle::testing::read_file(kFixtureDist / std::string(key.substr(1)));
}

TEST(AssetTableTest, RequestPathsFindTheirFileOrTheStartPage) {
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view type;
  };
  // "%61" is "a", so the escaped stylesheet path must find the same file as the plain one. The
  // escape cut short in "/gr%C3%B6%C3%9" leaves a name that matches no key, so the start page
  // answers.
  const Case cases[] = {
      // The start page through its own candidates.
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      // The router's routes, also after a reload.
      {"/settings", "/index.html", "text/html"},
      {"/configure", "/index.html", "text/html"},
      // A stale bundle name: the start page, which cannot run as a module.
      {"/assets/index-deadbeef.js", "/index.html", "text/html"},
      {"/assets/index-Fx7Kq2Lm.js", "/assets/index-Fx7Kq2Lm.js", "text/javascript"},
      {"/%61ssets/index-Bq4Tz9Wc.css", "/assets/index-Bq4Tz9Wc.css", "text/css"},
      {"/logo192.png", "/logo192.png", "image/png"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/manifest.json", "/manifest.json", "application/json"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      // p + ".html", p + "/index.html".
      {"/about", "/about.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/index", "/guide/index.html", "text/html"},
      // "guide/" + "/index.html" has two slashes: no such key.
      {"/guide/", "/index.html", "text/html"},
      // Escapes are decoded before the one leading "/" is removed.
      {"%2Fabout", "/about.html", "text/html"},
      {"/gr%C3%B6%C3%9Fe", "/gr\xC3\xB6\xC3\x9F" "e.html", "text/html"},
      {"/gr%C3%B6%C3%9", "/index.html", "text/html"},
      // Only one "/" is removed.
      {"//about.html", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/about.html/..", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto asset = fixture_table().resolve(c.path);
    ASSERT_TRUE(asset) << c.path;
    // Unknown paths get the start page instead of a failure, so a broken rule shows up as a wrong
    // key and not as a missing asset.
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_EQ(asset->bytes, fixture_file(c.key)) << c.path;
  }
}

TEST(AssetTableTest, GeneratedTableHoldsEachFileByteForByte) {
  auto files = list_dist(kFixtureDist);
  ASSERT_TRUE(files) << files.error().to_string();
  // Equal counts, together with a hit for each file below, show that the table has no entry
  // without a file.
  ASSERT_EQ(fixture_table().entries().size(), files->size());
  for (const auto& file : *files) {
    const AssetEntry* entry = fixture_table().find(file.key);
    ASSERT_NE(entry, nullptr) << file.key;
    // A failed decompression holds no value and so differs even from an empty file.
    EXPECT_EQ(decompress(*entry), brindle::testing::read_file(file.path)) << file.key;
  }
}

TEST(AssetTableTest, PercentEscapesDecodeAndBadOnesBecomeReplacementCharacters) {
  struct Case {
    std::string_view path;
    std::string_view decoded;
  };
  // In "%%41" the first "%" is not followed by two hex digits and is replaced; decoding goes on at
  // the second, and "%41" gives "A". E2 82 is the start of one three-byte character and becomes a
  // single replacement. ED cannot be followed by A0 in UTF-8, so each of the three bytes in
  // "%ED%A0%80" is replaced separately.
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"%2F%2f", "//"},
      {"%61%62c", "abc"},
      {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"/\xC3\xA9", "/\xC3\xA9"},
      // Invalid escapes: the "%" becomes U+FFFD, what follows stays.
      {"/%zz", "/" FFFD "zz"},
      {"/%4", "/" FFFD "4"},
      {"/100%", "/100" FFFD},
      {"%%41", FFFD "A"},
      // Bytes that are no UTF-8, escaped or not.
      {"/%FF", "/" FFFD},
      {"/%C3", "/" FFFD},
      {"/%E2%82", "/" FFFD},
      {"/%E2%82%41", "/" FFFD "A"},
      {"/\xFF", "/" FFFD},
      {"/%ED%A0%80", "/" FFFD FFFD FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_request_path(c.path), c.decoded) << c.path;
  }
}

TEST(AssetTableTest, EachKindGetsItsStandardContentType) {
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  // The extension is matched without regard to case and taken from the last path segment: in
  // "/dir.js/file" the dot belongs to the directory, so the general binary type applies.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Ab12Cd34.js", "text/javascript"},
      {"/assets/index-Ab12Cd34.css", "text/css"},
      {"/manifest.json", "application/json"},
      {"/logo512.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/robots.txt", "text/plain"},
      {"/mark.svg", "image/svg+xml"},
      {"/font.woff2", "font/woff2"},
      {"/INDEX.HTML", "text/html"},
      {"/archive.tar", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_of(c.key), c.type) << c.key;
  }
}

// Puts a damaged "/settings" in front of a good "/settings.html" and expects the lookup to pass
// over the first and answer with the second.
TEST(AssetTableTest, EntryThatFailsToDecompressCountsAsAbsent) {
  const std::string page = "<!doctype html><p>start</p>";
  const std::string settings = "<!doctype html><p>settings</p>";
  const std::string good_page = compress_best(page);
  const std::string good_settings = compress_best(settings);
  struct Case {
    std::string_view what;
    AssetEntry first;  // "/settings", the first candidate
  };
  // The last two cases hold intact Brotli data with a recorded size one too small or one too
  // large, so the size has to match exactly. The entries refer to the compressed strings above,
  // which must outlive them.
  const Case cases[] = {
      {"cut short", {"/settings", std::string_view(good_settings).substr(0, good_settings.size() / 2), settings.size()}},
      {"no Brotli at all", {"/settings", "not brotli at all", settings.size()}},
      {"longer than recorded", {"/settings", good_settings, settings.size() - 1}},
      {"shorter than recorded", {"/settings", good_settings, settings.size() + 1}},
  };
  for (const auto& c : cases) {
    // The start page is intact as well, so a lookup that gave up after the first candidate would
    // answer "/index.html" and fail the key check.
    const AssetEntry entries[] = {
        {"/index.html", good_page, page.size()},
        c.first,
        {"/settings.html", good_settings, settings.size()},
    };
    AssetTable table(entries);
    EXPECT_FALSE(decompress(c.first)) << c.what;
    auto asset = table.resolve("/settings");
    ASSERT_TRUE(asset) << c.what;
    EXPECT_EQ(asset->key, "/settings.html") << c.what;
    EXPECT_EQ(asset->bytes, settings) << c.what;
  }
}

// The decoder's memory is kept per thread from one decoding to the next:
// larger, smaller and broken assets in turn, on two threads at once, must
// each still decode to their own bytes.
TEST(AssetTableTest, DecodingsInTurnOnTwoThreadsEachGiveTheirOwnBytes) {
  std::vector<std::string> plains;
  // A fixed seed gives the same texts on every run.
  std::uint32_t seed = 7;
  for (std::size_t size : {10u, 300'000u, 2'500'000u, 40'000u}) {
    std::string text;
    while (text.size() < size) {
      seed = seed * 1664525u + 1013904223u;
      // Uses the top byte, since the low bits of such a generator repeat quickly. About one step
      // in three adds the repeated phrase and the others add digits, so the text compresses, but
      // not to almost nothing.
      text += (seed >> 24) % 3 == 0 ? std::string("repeated words ") : std::to_string(seed);
    }
    // The last piece may overshoot, so the text is cut to the exact size.
    plains.push_back(text.substr(0, size));
  }
  // A quick quality: the decoder reads every quality alike.
  auto compress_quickly = [](const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    // Holds the buffer's capacity going in and the compressed length coming out; the resize then
    // drops the unused tail.
    std::size_t size = out.size();
    BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
  };
  std::vector<std::string> compressed;
  // Filled completely before the entries are made, because they refer to these strings and a
  // growing vector could move them.
  for (const auto& p : plains) compressed.push_back(compress_quickly(p));
  std::vector<AssetEntry> entries;
  for (std::size_t i = 0; i < plains.size(); ++i) entries.push_back({"/f", compressed[i], plains[i].size()});
  const AssetEntry broken{"/b", std::string_view(compressed[2]).substr(0, compressed[2].size() / 2), plains[2].size()};

  // Returns a count instead of using expectations, so that the second thread's result is judged
  // after the join.
  auto decode_in_turn = [&](int offset) {
    int wrong = 0;
    for (int round = 0; round < 12; ++round) {
      // Offset 0 visits entries 0, 1, 2, 3 and offset 1 visits 1, 2, 3, 0, so the threads work on
      // different sizes in the same round. Twelve rounds decode each of the four entries three
      // times per thread.
      std::size_t i = static_cast<std::size_t>(round + offset) % entries.size();
      if (decompress(entries[i]) != plains[i]) ++wrong;
      // Rounds 0, 5 and 10 also decode the broken entry, which must fail and leave the next
      // round's result intact.
      if (round % 5 == 0 && decompress(broken)) ++wrong;
    }
    return wrong;
  };
  // Starts at -1, so a result that was never written cannot pass for zero errors.
  int other = -1;
  std::thread second([&] { other = decode_in_turn(1); });
  EXPECT_EQ(decode_in_turn(0), 0);
  // The join has to come before other is read, since it is a plain int written by the second
  // thread.
  second.join();
  EXPECT_EQ(other, 0);
}

// With the start page itself damaged there is nothing to fall back on, so both its own path and an
// unknown one must give an empty result instead of broken bytes.
TEST(AssetTableTest, BrokenStartPageLeavesNoAnswer) {
  const AssetEntry entries[] = {{"/index.html", "damaged", 100}};
  AssetTable table(entries);
  EXPECT_FALSE(table.resolve("/"));
  EXPECT_FALSE(table.resolve("/settings"));
}

}  // namespace
}  // namespace brindle::desktop::assets
