#pragma once
// A whole number written out alone, as the engine's own command lines and
// reports write them: nothing before or after it, no sign where T has none.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace brindle::utils {

template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace brindle::utils
