#pragma once
// Title Case of identifiers ("api_gateway" -> "Api Gateway"), for labels
// made from service keys.
#include <string>
#include <string_view>

namespace brindle::utils {

// Words end at "_", "-" and " " (dropped) and, keeping every character, at
// case changes: lower to upper, a letter next to an ASCII digit, and before
// the last capital of a run followed by a lower-case letter ("HTTPServer":
// HTTP, Server). Case is Unicode's; caseless characters never end a word.
// Each word gets its first grapheme cluster upper-cased and the rest
// lower-cased; the words are joined by one space.
std::string title_case(std::string_view key);

}  // namespace brindle::utils
