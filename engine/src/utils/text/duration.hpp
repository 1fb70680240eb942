#pragma once
// Unit-suffixed duration text ("15s", "1h 30m", "1.5s"), as manifests and the
// engine's configuration write it, and the compact form log lines use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace brindle::utils {

struct DurationError {
  std::string message;
  std::string to_string() const { return message; }
};

// The parser's failure texts reach API clients inside validation errors, so
// their words are fixed. Offsets are byte offsets into the text.
namespace duration_errors {
inline constexpr std::string_view kEmpty = "value was empty";
inline constexpr std::string_view kTooLarge =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are "
    "not supported)";
std::string expected_number(std::size_t offset);
std::string invalid_character(std::size_t offset);
std::string unit_needed(std::uint64_t number);
std::string unknown_unit(std::string_view unit);
}  // namespace duration_errors

// One or more pairs of a number and a unit, which add up; Unicode white
// space may stand before, between and after the parts. Where an offset text
// applies:
// - where the text must start with a number (after leading blanks), any
//   other character is "expected number at";
// - after a unit, a letter or a dot is "expected number at" (it cannot start
//   the next number), any other non-digit, non-blank is "invalid character at";
// - after a number, a character that can start no unit (not a letter, digit
//   or blank) is "invalid character at".
error::Expected<std::chrono::nanoseconds, DurationError> parse_duration(std::string_view text);

// Compact form used by log lines: "5s", "1.5s", "999ms", "100µs", "10ns":
// seconds when >= 1s, else milliseconds when >= 1ms, else µs when >= 1µs,
// else ns; the fraction without trailing zeros. Negative values get a "-".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace brindle::utils
