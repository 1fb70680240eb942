#pragma once
// A generic document value that remembers where it stood, built by the JSON
// and the YAML readers, and read into records by the decoders.
#include <cstdint>
#include <string>
#include <vector>

namespace brindle::utils {

// 1-based line and column of a value's first character; 0 when unknown.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ValueKind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// How a YAML scalar was written; JSON values are Json.
enum class ScalarStyle { Json, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Member;

struct Value {
  ValueKind kind = ValueKind::Null;
  Mark mark;
  ScalarStyle style = ScalarStyle::Json;
  // YAML only: the node's tag as libyaml reports it ("!never",
  // "tag:yaml.org,2002:str"); empty when untagged.
  std::string tag;

  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  // String: the text. YAML scalars of every kind: the scalar's text as written
  // (after quoting and folding), so "~" and "" are told apart from quoted "".
  std::string text;

  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept

  bool is_null() const { return kind == ValueKind::Null; }
  bool is_scalar() const { return kind != ValueKind::Array && kind != ValueKind::Object; }
  bool is_plain_yaml() const { return style == ScalarStyle::Plain; }
  // A YAML key with nothing after it.
  bool is_empty_plain() const { return kind == ValueKind::Null && style == ScalarStyle::Plain && text.empty(); }
};

struct Member {
  Value key;
  Value value;
};

// A reader's or a decoder's failure: message, the path of the failing value
// ("services.web.restart", "args[1]") and its position.
struct ReadError {
  std::string message;
  std::string path;
  Mark mark;

  // "{path}: {message} at line {line} column {column}", path and position
  // only where known.
  std::string to_string() const;
};

// Short description of a value's kind for diagnostics ("map", "sequence").
const char* kind_name(ValueKind kind);

}  // namespace brindle::utils
