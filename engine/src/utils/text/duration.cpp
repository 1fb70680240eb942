#include "utils/text/duration.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utils/text/text.hpp"

namespace brindle::utils {
namespace {

using Wide = unsigned __int128;

constexpr Wide kMaxNanos = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
constexpr std::int64_t kSecond = 1'000'000'000;
// 10^38 is the largest power of ten a 128-bit unsigned value holds.
constexpr std::size_t kMaxFractionDigits = 38;

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// Letter case matters: "m" is minutes, "M" months. "µs" is the micro sign
// U+00B5 only; the Greek mu is not a unit.
constexpr std::array kUnits = {
    Unit{"ns", 1},
    Unit{"nsec", 1},
    Unit{"nanos", 1},
    Unit{"us", 1'000},
    Unit{"µs", 1'000},
    Unit{"usec", 1'000},
    Unit{"ms", 1'000'000},
    Unit{"msec", 1'000'000},
    Unit{"millis", 1'000'000},
    Unit{"s", kSecond},
    Unit{"sec", kSecond},
    Unit{"secs", kSecond},
    Unit{"second", kSecond},
    Unit{"seconds", kSecond},
    Unit{"m", 60 * kSecond},
    Unit{"min", 60 * kSecond},
    Unit{"mins", 60 * kSecond},
    Unit{"minute", 60 * kSecond},
    Unit{"minutes", 60 * kSecond},
    Unit{"h", 3'600 * kSecond},
    Unit{"hr", 3'600 * kSecond},
    Unit{"hrs", 3'600 * kSecond},
    Unit{"hour", 3'600 * kSecond},
    Unit{"hours", 3'600 * kSecond},
    Unit{"d", 86'400 * kSecond},
    Unit{"day", 86'400 * kSecond},
    Unit{"days", 86'400 * kSecond},
    Unit{"w", 604'800 * kSecond},
    Unit{"wk", 604'800 * kSecond},
    Unit{"wks", 604'800 * kSecond},
    Unit{"week", 604'800 * kSecond},
    Unit{"weeks", 604'800 * kSecond},
    Unit{"M", 2'630'016 * kSecond},
    Unit{"month", 2'630'016 * kSecond},
    Unit{"months", 2'630'016 * kSecond},
    Unit{"y", 31'557'600 * kSecond},
    Unit{"yr", 31'557'600 * kSecond},
    Unit{"yrs", 31'557'600 * kSecond},
    Unit{"year", 31'557'600 * kSecond},
    Unit{"years", 31'557'600 * kSecond},
};

std::optional<std::int64_t> unit_nanos(std::string_view name) {
  for (const auto& unit : kUnits) {
    if (unit.name == name) return unit.nanos;
  }
  return std::nullopt;
}

// The Unicode White_Space set.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

enum class CharKind { End, Digit, Dot, Blank, Letter, Other };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

  CharKind kind() const { return peek().first; }

  void skip_blanks() {
    while (true) {
      auto [kind, size] = peek();
      if (kind != CharKind::Blank) return;
      pos_ += size;
    }
  }
  void skip_letters() {
    while (true) {
      auto [kind, size] = peek();
      if (kind != CharKind::Letter) return;
      pos_ += size;
    }
  }
  void skip_digits() {
    while (kind() == CharKind::Digit) ++pos_;
  }
  void advance_byte() { ++pos_; }

 private:
  // The kind of the character at the current offset and its size in bytes.
  // Every non-ASCII character that is not blank counts as a letter, so a
  // unit such as "µs" (or a mistyped one) is read whole and named in the
  // unknown-unit text. Bytes that are not UTF-8 are Other.
  std::pair<CharKind, std::size_t> peek() const {
    if (pos_ >= text_.size()) return {CharKind::End, 0};
    auto b0 = static_cast<unsigned char>(text_[pos_]);
    if (b0 < 0x80) {
      if (b0 >= '0' && b0 <= '9') return {CharKind::Digit, 1};
      if (b0 == '.') return {CharKind::Dot, 1};
      if ((b0 >= 'a' && b0 <= 'z') || (b0 >= 'A' && b0 <= 'Z')) return {CharKind::Letter, 1};
      if (is_blank(b0)) return {CharKind::Blank, 1};
      return {CharKind::Other, 1};
    }
    std::size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    auto bytes = text_.substr(pos_, size);
    if (bytes.size() < size || !is_valid_utf8(bytes)) return {CharKind::Other, 1};
    char32_t c = size == 2 ? (b0 & 0x1F) : size == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < size; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
    return {is_blank(c) ? CharKind::Blank : CharKind::Letter, size};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

DurationError too_large() { return {std::string(duration_errors::kTooLarge)}; }

Wide gcd(Wide a, Wide b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// A number as written: its whole part, and its fraction as an integer over
// 10^fraction_digits with the trailing zeros dropped.
struct Number {
  std::uint64_t whole = 0;
  Wide fraction = 0;
  std::size_t fraction_digits = 0;

  // The number times a unit, exactly, or a failure when the result has a
  // part below one nanosecond ("1.5ns") or exceeds the nanosecond range.
  error::Expected<Wide, DurationError> times(std::int64_t unit) const {
    Wide scale = static_cast<Wide>(unit);
    Wide result = static_cast<Wide>(whole) * scale;
    if (fraction_digits > 0) {
      Wide denominator = 1;
      for (std::size_t k = 0; k < fraction_digits; ++k) denominator *= 10;
      // fraction * scale / denominator, without the product overflowing.
      Wide common = gcd(scale, denominator);
      Wide rest = denominator / common;
      if (fraction % rest != 0) return error::unexpected(too_large());
      result += (fraction / rest) * (scale / common);
    }
    if (result > kMaxNanos) return error::unexpected(too_large());
    return result;
  }
};

error::Expected<Number, DurationError> read_number(Scanner& scanner) {
  Number number;
  auto start = scanner.pos();
  scanner.skip_digits();
  // A whole part beyond the nanosecond range fails here, before any unit
  // could be missing or unknown. The bound is checked before multiplying: a
  // check after it lets 2^64 wrap around to a small value.
  constexpr auto kMaxWhole = static_cast<std::uint64_t>(kMaxNanos);
  for (char c : scanner.since(start)) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (number.whole > (kMaxWhole - digit) / 10) return error::unexpected(too_large());
    number.whole = number.whole * 10 + digit;
  }
  // A dot without digits after it is an empty fraction: "5.s" is 5s.
  if (scanner.kind() != CharKind::Dot) return number;
  scanner.advance_byte();
  auto fraction_start = scanner.pos();
  scanner.skip_digits();
  auto digits = scanner.since(fraction_start);
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  // No unit makes more than 38 significant fraction digits come out whole.
  if (digits.size() > kMaxFractionDigits) return error::unexpected(too_large());
  for (char c : digits) number.fraction = number.fraction * 10 + static_cast<unsigned>(c - '0');
  number.fraction_digits = digits.size();
  return number;
}

}  // namespace

namespace duration_errors {
std::string expected_number(std::size_t offset) { return fmt::format("expected number at {}", offset); }
std::string invalid_character(std::size_t offset) { return fmt::format("invalid character at {}", offset); }
std::string unit_needed(std::uint64_t number) {
  return fmt::format("time unit needed, for example {0}sec or {0}ms", number);
}
std::string unknown_unit(std::string_view unit) {
  return fmt::format(
      "unknown time unit \"{}\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and "
      "few variations)",
      unit);
}
}  // namespace duration_errors

error::Expected<std::chrono::nanoseconds, DurationError> parse_duration(std::string_view text) {
  auto fail = [](std::string message) { return error::unexpected(DurationError{std::move(message)}); };
  Scanner scanner(text);
  scanner.skip_blanks();
  if (scanner.kind() == CharKind::End) return fail(std::string(duration_errors::kEmpty));
  if (scanner.kind() != CharKind::Digit) return fail(duration_errors::expected_number(scanner.pos()));

  Wide total = 0;
  while (true) {
    BRINDLE_TRY(number, read_number(scanner));
    scanner.skip_blanks();
    auto unit_start = scanner.pos();
    scanner.skip_letters();
    auto unit = scanner.since(unit_start);
    if (unit.empty()) {
      auto next = scanner.kind();
      if (next == CharKind::End || next == CharKind::Digit) return fail(duration_errors::unit_needed(number.whole));
      return fail(duration_errors::invalid_character(scanner.pos()));
    }
    auto nanos = unit_nanos(unit);
    if (!nanos) return fail(duration_errors::unknown_unit(unit));
    BRINDLE_TRY(amount, number.times(*nanos));
    total += amount;
    if (total > kMaxNanos) return error::unexpected(too_large());

    scanner.skip_blanks();
    switch (scanner.kind()) {
      case CharKind::End:
        return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
      case CharKind::Digit:
        continue;
      case CharKind::Letter:
      case CharKind::Dot:
        return fail(duration_errors::expected_number(scanner.pos()));
      default:
        return fail(duration_errors::invalid_character(scanner.pos()));
    }
  }
}

std::string format_duration(std::chrono::nanoseconds d) {
  auto count = d.count();
  // The magnitude as unsigned: the most negative count has no positive twin.
  std::uint64_t n = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  struct Scale {
    std::uint64_t nanos;
    int digits;
    std::string_view suffix;
  };
  constexpr Scale kScales[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const Scale* scale = &kScales[3];
  for (const auto& s : kScales) {
    if (n >= s.nanos) {
      scale = &s;
      break;
    }
  }
  std::string out = count < 0 ? "-" : "";
  out += std::to_string(n / scale->nanos);
  if (auto rest = n % scale->nanos; rest != 0) {
    auto fraction = fmt::format("{:0{}}", rest, scale->digits);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += scale->suffix;
  return out;
}

}  // namespace brindle::utils
