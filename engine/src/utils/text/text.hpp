#pragma once
// UTF-8 checks and repair (from the error layer), quoted literals for
// messages, and random identifiers.
#include <string>
#include <string_view>

#include "error/utf8.hpp"

namespace brindle::utils {

using brindle::is_valid_utf8;
using brindle::utf8_lossy;
// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);
// A text as a quoted, escaped literal in messages: "a\"b\n".
std::string debug_quote(std::string_view text);
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace brindle::utils
