#pragma once
// Base64 (RFC 4648, the standard alphabet with padding): how bytes travel
// between the page and the commands.
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop::shell {

std::string base64_encode(std::string_view bytes);
// None for a character outside the alphabet or a length that is not a
// multiple of four (padding included); whitespace is not allowed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace brindle::desktop::shell
