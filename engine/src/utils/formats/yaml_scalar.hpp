#pragma once
// The kind of a YAML scalar under the core schema: what a plain scalar means
// ("~", "true", "0x1f", ".inf") and what the core tags (!!str, !!int, ...)
// demand of any scalar.
#include "error/expected.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {

// Sets `kind` and the matching number or boolean of a scalar whose `style`,
// `tag`, `text` and `mark` are filled in. Fails only when a core tag names a
// kind its text cannot be.
error::Expected<void, ReadError> resolve_yaml_scalar(Value& scalar);

}  // namespace brindle::utils
