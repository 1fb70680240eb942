#pragma once
// Placeholder until the YAML reader lands.
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "utils/value.hpp"

namespace brindle::utils {
error::Expected<std::vector<Value>, ReadError> parse_yaml_stream(std::string_view text);
error::Expected<Value, ReadError> parse_yaml(std::string_view text);
}  // namespace brindle::utils
