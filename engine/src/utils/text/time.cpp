/*
 * Converts between RFC 3339 text and a 64-bit count of nanoseconds since 1970. Parsing walks the
 * text once with a cursor, checks each field before the next is read, turns the date into a day
 * number and adds time and offset in seconds. Formatting runs the same path backwards, from count
 * to seconds to days to civil date. Both directions rest on the pair of day-number functions,
 * which must stay exact inverses and are spot-checked at compile time.
 */
#include "utils/text/time.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace brindle::utils {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's algorithms). Done by hand: g++ 12's <chrono> has no parsing,
// formatting or time zones, and plain arithmetic needs none of them.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days. January of year 0000 gives y = -1, hence era
  // -1 and year-of-era 399; plain division would give era 0 and a negative year-of-era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and doe is
  // 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year of the era. The last term
  // matters only on the era's final day: doe 146096 becomes 145999 and yields year 399, where
  // 146000 would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be within 1 to 12; the parser checks that before it
  // calls here.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// Reads the fixed-width fields of the text left to right.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  // Takes all the digits or none: on failure the position stays put, so the caller can still read
  // the character that stopped it.
  std::optional<unsigned> digits(std::size_t count) {
    if (pos_ + count > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      char c = text_[pos_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return value;
  }
  // Consumes one character when it equals a or b; a b of NUL means there is no alternative.
  bool literal(char a, char b = '\0') {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c != a && (b == '\0' || c != b)) return false;
    ++pos_;
    return true;
  }
  std::optional<char> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_++];
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

error::Expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto invalid = [] { return error::unexpected(std::string(kRfc3339Invalid)); };
  FieldReader in(text);

  auto year = in.digits(4);
  if (!year || !in.literal('-')) return invalid();
  auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.literal('-')) return invalid();
  auto day = in.digits(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return invalid();
  if (!in.literal('T', 't')) return invalid();
  auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.literal(':')) return invalid();
  auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.literal(':')) return invalid();
  auto second = in.digits(2);
  if (!second || *second > 60) return invalid();

  std::int64_t nanos = 0;
  if (in.literal('.')) {
    // Digits past the ninth are read and dropped: truncation, not rounding.
    std::size_t count = 0;
    // Stops at the first non-digit without consuming it, which leaves the zone character for
    // next().
    while (auto digit = in.digits(1)) {
      if (count < 9) nanos = nanos * 10 + *digit;
      ++count;
    }
    if (count == 0) return invalid();
    // Scales a short fraction up to nanoseconds: ".5" arrives as 5 with count 1 and is multiplied
    // by ten eight times, giving 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  auto zone = in.next();
  if (!zone) return invalid();
  if (*zone == '+' || *zone == '-') {
    auto offset_hour = in.digits(2);
    if (!offset_hour || *offset_hour > 23 || !in.literal(':')) return invalid();
    auto offset_minute = in.digits(2);
    if (!offset_minute || *offset_minute > 59) return invalid();
    // The offset is how far local time runs ahead of UTC, so it is subtracted below: 01:00+02:00
    // is 23:00Z on the previous day.
    offset_seconds = (*zone == '+' ? 1 : -1) * static_cast<std::int64_t>(*offset_hour * 3600 + *offset_minute * 60);
  } else if (*zone != 'Z' && *zone != 'z') {
    return invalid();
  }
  // Rejects trailing text after the zone, blanks included.
  if (!in.at_end()) return invalid();

  std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 +
                         *second - offset_seconds;
  // Four-digit years keep `seconds` far inside 64 bits; only the nanosecond
  // count can leave them.
  __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min()) {
    return error::unexpected(std::string(kRfc3339OutOfRange));
  }
  return Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

std::string format_rfc3339(Timestamp t) {
  std::int64_t count = t.time_since_epoch().count();
  // Floor division: a time before 1970 still has a fraction in [0, 1s).
  std::int64_t seconds = count / kNanosPerSecond;
  // The remainder takes the sign of the count. For -1ns it is -1, which becomes 999999999 with
  // seconds at -1, and the day split below then gives 1969-12-31T23:59:59.999999999Z.
  std::int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  auto date = civil_from_days(days);
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, second_of_day / 3600,
                         second_of_day / 60 % 60, second_of_day % 60);
  if (nanos != 0) {
    // Tries the shortest width first: 1500000ns is not a whole number of milliseconds but is one
    // of microseconds, so it prints ".001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace brindle::utils
