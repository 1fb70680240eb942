/*
 * Checks download progress at three levels: the percentage computed from byte counts, the JSON
 * payload of an event, and the stream of console lines and events the chunk callback produces. The
 * callback keeps the running total itself, so the tests feed it piece sizes and compare what the
 * fake shell recorded. Together the cases pin when a piece is reported: after a large enough step
 * in percentage, at completion, or on each piece when no length is known.
 */
#include "updater/progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "updater/check_for_updates.hpp"
#include "updater/fake_shell.hpp"

namespace brindle::desktop::updater {
namespace {

using testing::FakeShell;
using testing::Line;

TEST(ProgressTest, PercentageRule) {
  struct Case {
    std::uint64_t downloaded;
    std::uint64_t total;
    int percentage;
  };
  // The result is truncated, not rounded, and limited to 0 to 255. For 29 of 100, the double
  // nearest 0.29 times 100 is 28.999…, which truncates to 28. For 300 of 100, the value 300 does
  // not fit and becomes 255, as does division by zero with data present.
  const Case cases[] = {
      {29, 100, 28},  // 0.29 × 100 comes out just below 29
      {0, 100, 0},       {60, 1000, 6},   {1000, 1000, 100}, {999, 1000, 99},
      {30, 0, 255},   // announced 0 with data: not a wrap to a small number
      {0, 0, 0},      // 0 ÷ 0 is not a number
      {300, 100, 255},
      {std::numeric_limits<std::uint64_t>::max(), 1, 255},
  };
  for (const auto& c : cases) {
    // Widened to int so that a failure prints a number, not a character, if the percentage is a
    // byte type.
    EXPECT_EQ(int{progress_percentage(c.downloaded, c.total)}, c.percentage) << c.downloaded << " of " << c.total;
  }
}

TEST(ProgressTest, PayloadKeysInOrder) {
  // Compared as text, so the key order is part of the check, not just the values.
  EXPECT_EQ(progress_payload(60, 6, 1000), R"({"downloaded":60,"percentage":6,"total":1000})");
}

// Pieces through the check's chunk callback: what is written and sent.
TEST(ProgressTest, ReportedPieces) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> total;
    std::vector<std::string> lines;
  };
  // In "97 then 100" the second step is only 3 points but is reported because it completes the
  // download. With 0 announced, the totals 10, 20 and 30 all give 255 %, so only the first is a
  // change worth a line. With no length there is no percentage to compare, and each piece prints
  // the running total.
  const Case cases[] = {
      {"29 of 100", {29}, 100, {"Download progress: 28% (29/100)"}},
      {"whole package in one piece", {1000}, 1000, {"Download progress: 100% (1000/1000)"}},
      {"97 then 100", {97, 3}, 100, {"Download progress: 97% (97/100)", "Download progress: 100% (100/100)"}},
      {"announced 0", {10, 10, 10}, 0, {"Download progress: 255% (10/0)"}},
      {"no length announced", {10, 20, 5}, std::nullopt,
       {"Downloaded: 10 bytes", "Downloaded: 30 bytes", "Downloaded: 35 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new reporter, since its total would otherwise carry over from the case
    // before.
    auto shell = std::make_shared<FakeShell>(UpdaterSettings{});
    const ChunkCallback on_chunk = progress_reporter(shell);
    for (std::size_t piece : c.pieces) on_chunk(piece, c.total);
    std::vector<Line> expected;
    for (const auto& text : c.lines) expected.push_back(testing::out(text));
    EXPECT_EQ(shell->lines(), expected);
    // One event per reported line, none without a length.
    EXPECT_EQ(shell->events().size(), c.total ? c.lines.size() : 0u);
  }

  auto shell = std::make_shared<FakeShell>(UpdaterSettings{});
  const ChunkCallback on_chunk = progress_reporter(shell);
  // 33 pieces of 30 make 990 bytes and the last 10 complete the 1000. At 990 the download is at 99
  // %, only 3 points past the 96 % reported before, so no line is printed there.
  for (int i = 0; i < 34; ++i) on_chunk(i < 33 ? 30 : 10, 1000);
  std::vector<Line> expected;
  // 1000 announced, pieces of 30: not at 30 (3 %), then every second piece
  // (6 %, 12 %, … 96 %), and the last at 100.
  for (int k = 1; k <= 16; ++k) {
    expected.push_back(testing::out(fmt::format("Download progress: {}% ({}/1000)", 6 * k, 60 * k)));
  }
  expected.push_back(testing::out("Download progress: 100% (1000/1000)"));
  EXPECT_EQ(shell->lines(), expected);
  // Sixteen steps of 6 % and the final 100 %.
  EXPECT_EQ(shell->events().size(), 17u);
  EXPECT_EQ(shell->events().front().payload, R"({"downloaded":60,"percentage":6,"total":1000})");
}

TEST(ProgressTest, FailedEventSendLeavesTheDownloadGoing) {
  auto shell = std::make_shared<FakeShell>(UpdaterSettings{});
  shell->fail_emits();
  const ChunkCallback on_chunk = progress_reporter(shell);
  on_chunk(50, 100);
  on_chunk(50, 100);
  // The second line shows that a refused event neither stops the counting nor silences the
  // console.
  EXPECT_EQ(shell->lines(), (std::vector<Line>{testing::out("Download progress: 50% (50/100)"),
                                               testing::out("Download progress: 100% (100/100)")}));
}

}  // namespace
}  // namespace brindle::desktop::updater
