#pragma once
// UTF-8 checks and repair. They sit with the error type, the lowest layer,
// because its texts repair the paths they show; `utils/text` offers them too.
#include <string>
#include <string_view>

namespace brindle {

bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brindle
