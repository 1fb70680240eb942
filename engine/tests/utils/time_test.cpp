/*
 * Checks that RFC 3339 text and the timestamp type convert into each other without losing
 * anything. Text with a numeric offset or Z goes through parse_rfc3339, and format_rfc3339 writes
 * the result back in UTC, so most checks compare text with text. One test compares the parsed
 * value with chrono arithmetic instead, and a sweep over the calendar uses std::chrono as the
 * reference. The refusals separate malformed text from well-formed text that the timestamp cannot
 * hold. The tests share no state and can run in any order.
 */
#include "utils/text/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

using namespace std::chrono;

TEST(Rfc3339Test, ReadsAnyOffsetAndWritesUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // UTC is the local time minus the offset, so a negative offset moves the clock forward: 20:00 at
  // -05:30 is 25:30, which is 01:30 on the next day.
  const Case cases[] = {
      {"2025-01-02T03:04:05.120+02:00", "2025-01-02T01:04:05.120Z"},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.1Z", "2025-01-02T03:04:05.100Z"},
      {"2025-01-02T03:04:05.000001Z", "2025-01-02T03:04:05.000001Z"},
      {"2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001Z"},
      {"2025-01-02T03:04:05.123400Z", "2025-01-02T03:04:05.123400Z"},
      {"2025-01-02T03:04:05.1234567Z", "2025-01-02T03:04:05.123456700Z"},
      // Digits past nanoseconds are truncated, never rounded up.
      {"2025-01-02T03:04:05.9999999999999Z", "2025-01-02T03:04:05.999999999Z"},
      {"2025-01-02t03:04:05z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05-00:00", "2025-01-02T03:04:05Z"},
      // Offsets that move the date across a day, a month, a year.
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2024-12-31T20:00:00-05:30", "2025-01-01T01:30:00Z"},
      {"2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
      {"2025-03-01T01:00:00+23:59", "2025-02-28T01:01:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      // A leap second becomes the first second of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
      // Before 1970 the fraction still counts forward from the second.
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // Has to be an ASSERT, because the next line dereferences the result. It also ends the test,
    // so the rows after a failing one are not run.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(format_rfc3339(*parsed), c.utc) << c.text;
  }
}

TEST(Rfc3339Test, KeepsTheInstant) {
  auto parsed = parse_rfc3339("2025-01-02T03:04:05.120+02:00");
  ASSERT_TRUE(parsed);
  // The expected instant is built without the formatter, so a parser and a formatter that got the
  // offset wrong in opposite directions could not hide each other here. 03:04 at +02:00 is 01:04
  // UTC.
  EXPECT_EQ(*parsed, sys_days{2025y / January / 2} + 1h + 4min + 5s + 120ms);
}

TEST(Rfc3339Test, Rejects) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The last four rows are well formed and fail only on range. The first two of them lie one
  // nanosecond outside the extreme values that ReadsAnyOffsetAndWritesUtc accepts, so together the
  // tables fix both limits exactly.
  const Case cases[] = {
      {"", kRfc3339Invalid},
      {"2025-01-02", kRfc3339Invalid},
      {"2025-01-02T03:04:05", kRfc3339Invalid},
      {"2025-01-02T03:04Z", kRfc3339Invalid},
      {"2025-01-02 03:04:05Z", kRfc3339Invalid},
      {" 2025-01-02T03:04:05Z", kRfc3339Invalid},
      {"2025-01-02T03:04:05Z ", kRfc3339Invalid},
      {"2025-01-02T03:04:05Zx", kRfc3339Invalid},
      {"25-01-02T03:04:05Z", kRfc3339Invalid},
      {"2025-1-02T03:04:05Z", kRfc3339Invalid},
      {"2025-01-02T3:04:05Z", kRfc3339Invalid},
      {"2025/01/02T03:04:05Z", kRfc3339Invalid},
      {"2025-00-01T00:00:00Z", kRfc3339Invalid},
      {"2025-13-01T00:00:00Z", kRfc3339Invalid},
      {"2025-01-00T00:00:00Z", kRfc3339Invalid},
      {"2025-01-32T00:00:00Z", kRfc3339Invalid},
      {"2025-04-31T00:00:00Z", kRfc3339Invalid},
      {"2025-02-29T00:00:00Z", kRfc3339Invalid},
      {"1900-02-29T00:00:00Z", kRfc3339Invalid},
      {"2025-01-02T24:00:00Z", kRfc3339Invalid},
      {"2025-01-02T03:60:00Z", kRfc3339Invalid},
      {"2025-01-02T03:04:61Z", kRfc3339Invalid},
      {"2025-01-02T03:04:05.Z", kRfc3339Invalid},
      {"2025-01-02T03:04:05,5Z", kRfc3339Invalid},
      {"2025-01-02T03:04:05+24:00", kRfc3339Invalid},
      {"2025-01-02T03:04:05+02:60", kRfc3339Invalid},
      {"2025-01-02T03:04:05+0200", kRfc3339Invalid},
      {"2025-01-02T03:04:05+02", kRfc3339Invalid},
      {"2025-01-02T03:04:05+02:00:00", kRfc3339Invalid},
      {"2025-01-02T03:04:05 +02:00", kRfc3339Invalid},
      {"2025-01-02T03:04:05UTC", kRfc3339Invalid},
      {"2262-04-11T23:47:16.854775808Z", kRfc3339OutOfRange},
      {"1677-09-21T00:12:43.145224191Z", kRfc3339OutOfRange},
      {"9999-12-31T23:59:59Z", kRfc3339OutOfRange},
      {"0000-01-01T00:00:00Z", kRfc3339OutOfRange},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when parsed holds a
    // value to format.
    ASSERT_FALSE(parsed) << c.text << " read as " << format_rfc3339(*parsed);
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// The hand-written calendar against the standard library's, on every day
// the timestamp can hold.
TEST(Rfc3339Test, CalendarMatchesTheStandardOneOnEveryDay) {
  // The range of the timestamp begins during 1677-09-21 and ends during 2262-04-11. Both of those
  // days are only partly representable, so the sweep runs over the whole days between them.
  const sys_days first = 1677y / September / 22;
  const sys_days last = 2262y / April / 10;
  for (sys_days day = first; day <= last; day += days{1}) {
    year_month_day ymd{day};
    auto expected = fmt::format("{:04}-{:02}-{:02}T12:00:00Z", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    Timestamp noon = day + 12h;
    // Stops at the first wrong day; an EXPECT could report over two hundred thousand failures for
    // a single calendar mistake.
    ASSERT_EQ(format_rfc3339(noon), expected);
    auto parsed = parse_rfc3339(expected);
    ASSERT_TRUE(parsed) << expected;
    ASSERT_EQ(*parsed, noon) << expected;
  }
}

// Whatever precision the clock delivers has to come through the text, so a formatter that dropped
// digits would fail here.
TEST(Rfc3339Test, NowSurvivesItsText) {
  auto now = now_utc();
  auto parsed = parse_rfc3339(format_rfc3339(now));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, now);
}

}  // namespace
}  // namespace brindle::utils
