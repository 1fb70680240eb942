/*
 * Turns JSON text into a tree of values in one forward pass, with no separate token stage.
 * Mutually recursive methods share one cursor: the value reader looks at a single character and
 * hands over to the reader for that kind, which leaves the cursor just past what it took. A
 * failure is stored in the parser and travels up as a false return, so the first one ends the
 * parse. One entry point insists that only whitespace follows the value, the other reports where
 * the value ended.
 */
#include "utils/formats/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "utils/text/text.hpp"

namespace brindle::utils {
namespace {

// The end-of-input texts depend on what was open: "[1" fails as a list, while "[1," fails as a
// value because one must follow the comma.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectComma = "expected `,` or `}`";
constexpr std::string_view kExpectedListComma = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEofHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Good for one parse only: the cursor is not rewound and the stored error is moved out on failure.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  error::Expected<Value, ReadError> document() {
    Value root;
    if (!value(root, 0)) return error::unexpected(std::move(error_));
    skip_ws();
    // Without this check "1 2" would be accepted as 1.
    if (pos_ < s_.size()) {
      fail(kTrailingCharacters, mark_at(pos_));
      return error::unexpected(std::move(error_));
    }
    return root;
  }

  // The end offset counts leading whitespace but not trailing: " 1 2" gives the value 1 and end 2,
  // so a caller can carry on from there.
  error::Expected<JsonPrefix, ReadError> first_value() {
    JsonPrefix out;
    if (!value(out.value, 0)) return error::unexpected(std::move(error_));
    out.end = pos_;
    return out;
  }

 private:
  // Columns are one-based and count bytes, not characters. The scan does not go backwards, so
  // positions must be asked for in rising order; an earlier line's position would get the wrong
  // line and a wrapped column.
  Mark mark_at(std::size_t pos) const {
    // Positions are only needed for values and errors; counting from the last
    // known line start keeps this linear.
    while (line_scan_ < pos) {
      if (s_[line_scan_] == '\n') {
        ++line_;
        line_start_ = line_scan_ + 1;
      }
      ++line_scan_;
    }
    return Mark{line_, static_cast<std::uint32_t>(pos - line_start_ + 1)};
  }

  bool fail(std::string_view message, Mark mark) {
    // The path stays empty because a syntax error arises before there is a decoded record to name
    // a place in.
    error_ = ReadError{std::string(message), {}, mark};
    return false;
  }
  bool fail_here(std::string_view message) { return fail(message, mark_at(pos_)); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Expects a fresh value, since strings, items and members are appended to it. Depth counts open
  // containers only: a top-level array is at depth 1, and scalars add nothing.
  bool value(Value& out, unsigned depth) {
    skip_ws();
    if (pos_ >= s_.size()) return fail_here(kEofValue);
    out.mark = mark_at(pos_);
    char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.kind = ValueKind::String;
        return string(out.text);
      case 't': return ident("true", out, ValueKind::Bool, true);
      case 'f': return ident("false", out, ValueKind::Bool, false);
      case 'n': return ident("null", out, ValueKind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail_here(kExpectedValue);
    }
  }

  // Fails at the first character that differs, so "trap" is reported at its third column. Whatever
  // follows a matched word is left to the caller: in "[truex]" the list reader rejects the x for
  // want of a comma.
  bool ident(std::string_view word, Value& out, ValueKind kind, bool b) {
    for (char w : word) {
      if (pos_ >= s_.size()) return fail_here(kEofValue);
      if (s_[pos_] != w) return fail_here(kExpectedIdent);
      ++pos_;
    }
    out.kind = kind;
    out.boolean = b;
    return true;
  }

  bool number(Value& out) {
    std::size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return fail_here(kEofValue);
    auto digit = [&](std::size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
    if (!digit(pos_)) return fail_here(kInvalidNumber);
    // A leading zero must stand alone in the integer part: "0.5" passes, "01" fails at the 1.
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit(pos_)) return fail_here(kInvalidNumber);
    } else {
      while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail_here(kEofValue);
      if (!digit(pos_)) return fail_here(kInvalidNumber);
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail_here(kEofValue);
      if (!digit(pos_)) return fail_here(kInvalidNumber);
      while (digit(pos_)) ++pos_;
    }
    std::string_view lexeme = s_.substr(start, pos_ - start);
    const char* first = lexeme.data();
    const char* last = lexeme.data() + lexeme.size();
    // A minus sign selects the signed kind and its absence the unsigned one, so -5 is Signed and 5
    // is Unsigned. 18446744073709551616 is one past the unsigned range, fails the conversion and
    // falls through to become a Float.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = ValueKind::Signed;
          out.signed_value = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.kind = ValueKind::Unsigned;
          out.unsigned_value = v;
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value untouched here; strtod tells underflow
      // (reads as zero) from overflow (an error).
      d = std::strtod(std::string(lexeme).c_str(), nullptr);
      // Uses the mark of the number's start, because the cursor already stands past its last
      // digit.
      if (!std::isfinite(d)) return fail(kNumberOutOfRange, out.mark);
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail(kNumberOutOfRange, out.mark);
    }
    out.kind = ValueKind::Float;
    out.float_value = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes exactly four digits, most significant first: "00e9" builds 0, 0, 14, then 14 * 16 + 9 =
  // 233. On a bad digit the cursor stays on it, so the error points there.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail_here(kEofString);
      int h = hex_value(s_[pos_]);
      if (h < 0) return fail_here(kInvalidEscape);
      out = out * 16 + static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }



  // Must be entered with the cursor on the opening quote. Plain text is copied in whole runs, and
  // the loop stops only for a quote, a backslash or a control character.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      std::size_t run = pos_;
      while (pos_ < s_.size()) {
        // The unsigned cast matters where char is signed: bytes of 0x80 and above would be
        // negative there and be taken for control characters.
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (pos_ > run) {
        std::string_view chunk = s_.substr(run, pos_ - run);
        // Checking run by run cannot split a valid multi-byte character, since the bytes that end
        // a run are all ASCII and never occur inside one.
        if (!is_valid_utf8(chunk)) return fail(kInvalidUnicode, mark_at(run));
        out.append(chunk);
      }
      if (pos_ >= s_.size()) return fail_here(kEofString);
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Only a control character can reach this point unescaped, so a raw line break inside a
      // string fails here.
      if (c != '\\') return fail_here(kControlCharacter);
      ++pos_;
      if (pos_ >= s_.size()) return fail_here(kEofString);
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(kLoneSurrogate);
          // Code points above 0xFFFF come as two escapes, a leading half and a trailing half,
          // which must follow each other directly.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size()) return fail_here(kEofHexEscape);
            if (s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return fail_here(kLoneSurrogate);
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLoneSurrogate);
            // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the error points at the unknown escape letter, not at the character
          // after it.
          --pos_;
          return fail_here(kInvalidEscape);
      }
    }
  }

  bool array(Value& out, unsigned depth) {
    // Tested before the bracket is consumed, so the error points at the bracket that goes too
    // deep. The limit also bounds the recursion and with it the stack use.
    if (depth > kJsonMaxDepth) return fail_here(kRecursionLimit);
    out.kind = ValueKind::Array;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_here(kEofList);
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      out.items.emplace_back();
      // The reference to the last item stays valid during the call, because nested values grow
      // their own lists and not this one.
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here(kEofList);
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_here(kExpectedListComma);
      ++pos_;
      skip_ws();
      // Looked for here so that "[1,]" is reported as a trailing comma at the bracket; the value
      // reader would only say that it expected a value.
      if (pos_ < s_.size() && s_[pos_] == ']') return fail_here(kTrailingComma);
    }
  }

  // Members keep their order in the text and repeated keys are all kept. The decoders settle
  // duplicates: records refuse them, maps let the later entry win.
  bool object(Value& out, unsigned depth) {
    if (depth > kJsonMaxDepth) return fail_here(kRecursionLimit);
    out.kind = ValueKind::Object;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail_here(kEofObject);
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail_here(kEofObject);
      if (s_[pos_] != '"') return fail_here(kKeyMustBeString);
      Member& m = out.members.emplace_back();
      // The key's mark is its opening quote, which is where a duplicate-field error points.
      m.key.mark = mark_at(pos_);
      m.key.kind = ValueKind::String;
      if (!string(m.key.text)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here(kEofObject);
      if (s_[pos_] != ':') return fail_here(kExpectedColon);
      ++pos_;
      if (!value(m.value, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here(kEofObject);
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_here(kExpectedObjectComma);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail_here(kTrailingComma);
    }
  }

  // Not owned: the text must outlive the parser. Strings in the result are copies.
  std::string_view s_;
  std::size_t pos_ = 0;
  // The line counters are a cache that mark_at advances, hence mutable. line_start_ is the offset
  // just after the last line break scanned, and never exceeds line_scan_.
  mutable std::size_t line_scan_ = 0;
  mutable std::size_t line_start_ = 0;
  mutable std::uint32_t line_ = 1;
  // Meaningful only after a method has returned false.
  ReadError error_;
};

}  // namespace

error::Expected<Value, ReadError> parse_json(std::string_view text) { return Parser(text).document(); }

error::Expected<JsonPrefix, ReadError> parse_first_json_value(std::string_view text) {
  return Parser(text).first_value();
}

}  // namespace brindle::utils
