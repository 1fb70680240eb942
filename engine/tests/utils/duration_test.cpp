#include "utils/text/duration.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using namespace duration_errors;

TEST(ParseDurationTest, Values) {
  struct Case {
    std::string_view text;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"1m30s", 90s},
      {"1M", 2630016s},
      {"5s", 5s},
      {" 5s", 5s},
      {"5 s", 5s},
      {"5s ", 5s},
      {"1h 30m", 90min},
      {"1h30m15s500ms", 1h + 30min + 15s + 500ms},
      {"1.5s", 1500ms},
      {"1.000000001s", 1s + 1ns},
      {"0ns", 0ns},
      {"0s", 0s},
      {"0.5us", 500ns},
      {"0.001µs", 1ns},
      {"1.5h", 90min},
      {"1.0ns", 1ns},
      {"0.25d", 6h},
      // Pairs add up; the same unit may come twice.
      {"1s 1s", 2s},
      // Unicode blanks: no-break space, em space, ideographic space.
      {"\u00A05\u2003s\u3000", 5s},
      {"\t1m\n30s\r", 90s},
      // Leading zeros do not count towards overflow.
      {"00000000000000000000000001s", 1s},
      // Trailing zeros of a fraction never cost precision, however many.
      {"1.500000000000000000000000000000000000000000000000s", 1500ms},
      // A dot without digits is an empty fraction.
      {"5.s", 5s},
      {"9223372036854775807ns", nanoseconds::max()},
      {"106751d 23h 47m 16s 854775807ns", nanoseconds::max()},
      {"292y", 292 * 31557600s},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseDurationTest, EveryUnitSpelling) {
  struct Case {
    std::vector<std::string_view> spellings;
    nanoseconds one;
  };
  const Case cases[] = {
      {{"ns", "nsec", "nanos"}, 1ns},
      {{"us", "µs", "usec"}, 1us},
      {{"ms", "msec", "millis"}, 1ms},
      {{"s", "sec", "secs", "second", "seconds"}, 1s},
      {{"m", "min", "mins", "minute", "minutes"}, 1min},
      {{"h", "hr", "hrs", "hour", "hours"}, 1h},
      {{"d", "day", "days"}, 86400s},
      {{"w", "wk", "wks", "week", "weeks"}, 7 * 86400s},
      {{"M", "month", "months"}, 2630016s},
      {{"y", "yr", "yrs", "year", "years"}, 31557600s},
  };
  for (const auto& c : cases) {
    for (auto unit : c.spellings) {
      std::string text = "2";
      text += unit;
      auto parsed = parse_duration(text);
      ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, 2 * c.one) << text;
    }
  }
}

// Which offset text applies where (see the header): the start and the place
// after a unit expect a number, so a letter or a dot there is "expected
// number"; other stray characters after a number or a unit are "invalid
// character". Offsets count bytes, so "µ" moves them by two.
TEST(ParseDurationTest, Errors) {
  const std::string too_large(kTooLarge);
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"", std::string(kEmpty)},
      {"   ", std::string(kEmpty)},
      {"\u3000\u00A0", std::string(kEmpty)},

      {"abc", expected_number(0)},
      {"  abc", expected_number(2)},
      {"\u00A0x", expected_number(2)},
      {"-5s", expected_number(0)},
      {".5s", expected_number(0)},
      {"!", expected_number(0)},
      {"5s m", expected_number(3)},
      {"5s .5s", expected_number(3)},
      {"5µs x", expected_number(5)},

      {"5s!", invalid_character(2)},
      {"5!", invalid_character(1)},
      {"5 !s", invalid_character(2)},
      {"1.2.3s", invalid_character(3)},
      {"5s -1s", invalid_character(3)},
      {"5s,1m", invalid_character(2)},
      {"5µs!", invalid_character(4)},
      {"5s\xFF", invalid_character(2)},
      {"5\xC2", invalid_character(1)},

      {"5", unit_needed(5)},
      {"5 ", unit_needed(5)},
      {"1.5", unit_needed(1)},
      {"5 5s", unit_needed(5)},
      {"1m 30", unit_needed(30)},

      {"5x", unknown_unit("x")},
      {"5 sex", unknown_unit("sex")},
      {"5S", unknown_unit("S")},
      {"5H", unknown_unit("H")},
      {"5Ms", unknown_unit("Ms")},
      {"5micros", unknown_unit("micros")},
      // The Greek small mu looks like the micro sign but is not a unit.
      {"5\u03BCs", unknown_unit("\u03BCs")},

      {"1.5ns", too_large},
      {"0.1ns", too_large},
      {"0.0001us", too_large},
      {"9223372036854775808ns", too_large},
      {"99999999999999999999999", too_large},
      // Numbers at and past 2^64 once wrapped around to small values.
      {"18446744073709551616ns", too_large},
      {"20000000000000000000ns", too_large},
      {"18446744073709551616s", too_large},
      {"18446744073709551617", too_large},
      {"293y", too_large},
      {"292y 1y", too_large},
      {"106751d 23h 47m 16s 854775808ns", too_large},
      {"1.000000000000000000000000000000000000001s", too_large},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duration(c.text);
    ASSERT_FALSE(parsed) << c.text << " parsed as " << parsed->count() << "ns";
    EXPECT_EQ(parsed.error().message, c.expected) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.expected) << c.text;
  }
}

// API clients see these words inside validation errors; they must not drift.
TEST(ParseDurationTest, ErrorTextsAreTheFixedOnes) {
  EXPECT_EQ(kEmpty, "value was empty");
  EXPECT_EQ(expected_number(0), "expected number at 0");
  EXPECT_EQ(invalid_character(2), "invalid character at 2");
  EXPECT_EQ(unit_needed(5), "time unit needed, for example 5sec or 5ms");
  EXPECT_EQ(unknown_unit("x"),
            "unknown time unit \"x\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years "
            "(and few variations)");
  EXPECT_EQ(kTooLarge,
            "number is too large or cannot be represented without a lack of precision (values below 1ns are not "
            "supported)");
}

TEST(FormatDurationTest, CompactForm) {
  struct Case {
    nanoseconds value;
    std::string_view expected;
  };
  const Case cases[] = {
      {5s, "5s"},
      {1500ms, "1.5s"},
      {999ms, "999ms"},
      {100us, "100µs"},
      {10ns, "10ns"},
      {0ns, "0ns"},
      {90s, "90s"},
      {2h, "7200s"},
      {1s + 1ns, "1.000000001s"},
      {1500us, "1.5ms"},
      {1001ns, "1.001µs"},
      {999ns, "999ns"},
      {-1500ms, "-1.5s"},
      {nanoseconds::max(), "9223372036.854775807s"},
      {nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.value), c.expected) << c.value.count() << "ns";
    // Log lines stay readable by the parser.
    if (c.value >= 0ns) {
      auto parsed = parse_duration(format_duration(c.value));
      ASSERT_TRUE(parsed) << c.expected;
      EXPECT_EQ(*parsed, c.value) << c.expected;
    }
  }
}

}  // namespace
}  // namespace brindle::utils
