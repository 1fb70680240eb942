#pragma once
// The JSON writer of records: compact or pretty (two spaces), keys in the
// order the caller writes them, fixed escapes, shortest round-trip floats.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::utils {

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// A quoted, escaped JSON string.
std::string json_quote(std::string_view text);
// Shortest text that reads back as the same float; whole values get ".0",
// a value that is not finite is "null".
std::string format_f32(float value);
std::string format_f64(double value);

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };
  explicit JsonWriter(Style style = Style::Compact) : pretty_(style == Style::Pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& number(std::uint64_t n);
  JsonWriter& number(std::int64_t n);
  JsonWriter& number(std::uint32_t n) { return number(static_cast<std::uint64_t>(n)); }
  JsonWriter& number(std::uint16_t n) { return number(static_cast<std::uint64_t>(n)); }
  JsonWriter& number(std::int32_t n) { return number(static_cast<std::int64_t>(n)); }
  JsonWriter& f32(float f);
  JsonWriter& f64(double f);
  // A path as text; one that is not valid UTF-8 fails the whole writing.
  JsonWriter& path(const std::filesystem::path& p);
  // An already-formed JSON value, inserted as it is.
  JsonWriter& raw(std::string_view json);

  // Shorthands for "key": value pairs.
  JsonWriter& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const std::string& text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, bool b) { return key(name).boolean(b); }
  template <class N>
    requires std::is_integral_v<N>
  JsonWriter& field(std::string_view name, N n) {
    if constexpr (std::is_signed_v<N>) return key(name).number(static_cast<std::int64_t>(n));
    else return key(name).number(static_cast<std::uint64_t>(n));
  }

  bool failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool array;
    bool empty = true;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace brindle::utils
