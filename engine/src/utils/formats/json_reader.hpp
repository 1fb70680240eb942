#pragma once
// Strict JSON reader into the positioned value: duplicate keys kept in
// order, exact positions in errors, at most 128 levels of nesting, nothing
// but white space after the document.
#include <string_view>

#include "error/expected.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {

inline constexpr unsigned kJsonMaxDepth = 128;

error::Expected<Value, ReadError> parse_json(std::string_view text);

}  // namespace brindle::utils
