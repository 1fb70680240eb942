#pragma once
// UTF-8 checks and repair, and random identifiers.
#include <string>
#include <string_view>

namespace brindle::utils {

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);
// A random version-4 UUID in lower-case hyphenated form.
std::string uuid_v4();

}  // namespace brindle::utils
