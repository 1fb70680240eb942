/*
 * Decides what kind of value a YAML scalar is from its text, style and tag. Without a tag, plain
 * text is tried as null, boolean, integer and float in turn and is a string if none fits, while
 * quoted and block text is a string. A standard tag picks one reading and fails if the text does
 * not suit it. The read functions set the kind and the matching field on success and leave the
 * value untouched otherwise, so they can be tried one after another. The original text is kept in
 * each case.
 */
#include "utils/formats/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <locale.h>

namespace brindle::utils {
namespace {

// libyaml reports the shorthand "!!str" in this expanded form, so these are the strings to compare
// with.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
// "! text" asks for the scalar to be taken as written: a string.
constexpr std::string_view kNonSpecificTag = "!";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool read_null(Value& v) {
  const std::string_view t = v.text;
  if (!(t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL")) return false;
  v.kind = ValueKind::Null;
  return true;
}

bool read_bool(Value& v) {
  const std::string_view t = v.text;
  if (t == "true" || t == "True" || t == "TRUE") {
    v.boolean = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    v.boolean = false;
  } else {
    return false;
  }
  v.kind = ValueKind::Bool;
  return true;
}

enum class IntegerText { NotInteger, Read, OutOfRange };

// [-+]? then decimal digits, or 0x / 0o / 0b and digits of that base.
IntegerText read_integer(Value& v) {
  std::string_view t = v.text;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix, so "0x" alone stays a string. "007" has no base
  // letter and reads as decimal 7.
  if (t.size() > 2 && t[0] == '0') {
    switch (t[1]) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) t.remove_prefix(2);
  }
  // Unsigned from_chars takes no sign, so "--1" and "0x-1" stay strings.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  // Tested before the range, because from_chars runs over all matching digits even on overflow: a
  // long number with a letter after it is no integer at all.
  if (end != t.data() + t.size()) return IntegerText::NotInteger;
  if (ec == std::errc::result_out_of_range) return IntegerText::OutOfRange;
  // Catches text with no digits left, such as a lone "-", where the end test above passes.
  if (ec != std::errc()) return IntegerText::NotInteger;
  // Signed is thus kept for numbers below zero, and "-0" becomes an unsigned 0.
  if (!negative || magnitude == 0) {
    v.kind = ValueKind::Unsigned;
    v.unsigned_value = magnitude;
    return IntegerText::Read;
  }
  constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (magnitude > kMinMagnitude) return IntegerText::OutOfRange;
  v.kind = ValueKind::Signed;
  // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so the minimum is
  // given directly and not by negation.
  v.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude);
  return IntegerText::Read;
}

// [-+]? (digits ("." digits*)? | "." digits) ([eE] [-+]? digits)?
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - from;
  };
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  // Digits on both sides of the point are added up, so "1." and ".5" pass and "." does not.
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// from_chars reports overflow and underflow alike, without a value; strtod
// gives the infinity or the zero, in the C locale whatever the process set.
double decimal_out_of_range(const std::string& text) {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

bool read_float(Value& v) {
  std::string_view t = v.text;
  const bool negative = !t.empty() && t.front() == '-';
  std::string_view unsigned_text = t;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) unsigned_text.remove_prefix(1);
  double value = 0.0;
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    value = std::numeric_limits<double>::infinity();
  } else if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_float(t)) {
    // from_chars would take "inf" and "nan" as well, which the check above keeps out, and it
    // rejects a leading plus, hence the text without its sign.
    auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // strtod sees the sign, so it is taken off here and put back below: "-1e400" goes from minus
      // infinity to infinity and back.
      value = std::fabs(decimal_out_of_range(v.text));
    } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
      return false;
    }
  } else {
    return false;
  }
  v.kind = ValueKind::Float;
  v.float_value = negative ? -value : value;
  return true;
}

// Integers come before floats because "12" also fits the float grammar; "1e3" fails as an integer
// at the "e" and reads as 1000.0.
void resolve_plain(Value& v) {
  if (read_null(v) || read_bool(v)) return;
  if (read_integer(v) == IntegerText::Read) return;
  // Integers beyond 64 bits still read as (inexact) floats when decimal.
  if (read_float(v)) return;
  v.kind = ValueKind::String;
}

error::Expected<void, ReadError> invalid_for_tag(const Value& v, std::string_view expected) {
  return error::unexpected(ReadError{fmt::format("invalid value: \"{}\", expected {}", v.text, expected), {}, v.mark});
}

}  // namespace

// Needs text, style and tag to be set already. The standard tags ignore the style, so a quoted
// "12" is a string by itself but an integer under "!!int".
error::Expected<void, ReadError> resolve_yaml_scalar(Value& scalar) {
  const std::string_view tag = scalar.tag;
  if (tag.empty()) {
    if (scalar.style == ScalarStyle::Plain) {
      resolve_plain(scalar);
    } else {
      scalar.kind = ValueKind::String;
    }
    return {};
  }
  if (tag == kStrTag || tag == kNonSpecificTag) {
    scalar.kind = ValueKind::String;
  } else if (tag == kNullTag) {
    if (!read_null(scalar)) return invalid_for_tag(scalar, "null");
  } else if (tag == kBoolTag) {
    if (!read_bool(scalar)) return invalid_for_tag(scalar, "a boolean");
  } else if (tag == kIntTag) {
    // There is no fallback to a float here: a number beyond 64 bits is an error under this tag.
    if (read_integer(scalar) != IntegerText::Read) return invalid_for_tag(scalar, "a 64-bit integer");
  } else if (tag == kFloatTag) {
    // Whole numbers are accepted too, so "!!float 3" gives 3.0.
    if (!read_float(scalar)) return invalid_for_tag(scalar, "a float");
  } else if (scalar.style == ScalarStyle::Plain) {
    // An application tag ("!never") says nothing about the kind.
    resolve_plain(scalar);
  } else {
    scalar.kind = ValueKind::String;
  }
  return {};
}

}  // namespace brindle::utils
