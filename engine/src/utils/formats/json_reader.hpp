#pragma once
// Strict JSON reader into the positioned value: duplicate keys kept in
// order, exact positions in errors, at most 128 levels of nesting, nothing
// but white space after the document.
#include <cstddef>
#include <string_view>

#include "error/expected.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {

inline constexpr unsigned kJsonMaxDepth = 128;

error::Expected<Value, ReadError> parse_json(std::string_view text);

// The first complete JSON value of the text and where it ends; whatever
// follows is not looked at (request bodies that carry more after it).
struct JsonPrefix {
  Value value;
  std::size_t end = 0;
};
error::Expected<JsonPrefix, ReadError> parse_first_json_value(std::string_view text);

}  // namespace brindle::utils
