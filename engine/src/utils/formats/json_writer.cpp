/*
 * Builds JSON text by appending to one string. Opening a collection pushes a level on a stack and
 * closing it pops that level. Keys and values alike go through before_value, which uses the top
 * level to place commas and, in pretty style, line breaks. A key sets a flag that makes the next
 * value follow it directly. The caller has to give each key a value and close what it opened,
 * since neither is checked here. A path that is not valid UTF-8 records an error while the text
 * goes on.
 */
#include "utils/formats/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "utils/text/text.hpp"

namespace brindle::utils {
namespace {

// Bytes from 0x80 up need no escape, so UTF-8 sequences pass through unchanged.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the characters not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // Plain characters go in one append: writing them one by one was most
    // of the time of a large document.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

// Lays out shortest digits the way the record files have always had them:
// plain decimals with ".0" for whole numbers up to `max_int_digits` digits,
// exponent form ("1e-7", "1.5e30") outside that range.
template <class F>
std::string format_shortest(F value, int max_int_digits) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest scientific form of a double takes at most 24 characters, so the conversion cannot
  // run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // stoi accepts the plus sign that to_chars writes, as in "1.2e+03".
  int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  int k = kk - n;      // value = digits * 10^k
  if (k >= 0 && kk <= max_int_digits) {
    // 1200 has the digits "12" and kk = 4, so two zeros are added: "1200.0".
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // 12.5 has the digits "125" and kk = 2, so the point goes after the second digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.000001 has kk = -5 and gets five zeros after the point; 1e-7 has kk = -6 and falls through
    // to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

// With a limit of 13, 1e12 is still written "1000000000000.0" while 1e13 becomes "1e13".
std::string format_f32(float value) { return format_shortest(value, 13); }
std::string format_f64(double value) { return format_shortest(value, 16); }

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Separates a key or value from what came before it. After a key the flag is used up and nothing
// is written; at the top level there is nothing to separate.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // This sets the array mark to false; empty keeps its default of true, so the first member gets
  // no comma.
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs an open level. The level is popped before the line break so that the brace lines up with
  // the line that opened the object; an empty object stays "{}".
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

// Invalid UTF-8 is written in its lossy form and is no error, unlike in path().
JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  if (is_valid_utf8(text)) {
    append_escaped(out_, text);
  } else {
    append_escaped(out_, utf8_lossy(text));
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
  before_value();
  out_ += fmt::format("{}", n);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  before_value();
  out_ += fmt::format("{}", n);
  return *this;
}

JsonWriter& JsonWriter::f32(float f) {
  before_value();
  out_ += format_f32(f);
  return *this;
}

JsonWriter& JsonWriter::f64(double f) {
  before_value();
  out_ += format_f64(f);
  return *this;
}

JsonWriter& JsonWriter::path(const std::filesystem::path& p) {
  const std::string& native = p.native();
  if (!is_valid_utf8(native)) {
    // The null keeps the text well-formed and the commas right, so the caller can finish writing
    // and check failed() at the end.
    fail(std::string(kPathNotUtf8));
    before_value();
    out_ += "null";
    return *this;
  }
  before_value();
  append_escaped(out_, native);
  return *this;
}

// The text must be one complete JSON value: it is not checked, and pretty style does not indent it
// again.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace brindle::utils
