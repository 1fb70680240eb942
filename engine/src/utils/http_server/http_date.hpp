#pragma once
// HTTP dates (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"), whole seconds.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::utils::http_server {

using HttpTime = std::chrono::sys_seconds;

std::string format_http_date(HttpTime t);
// Only IMF-fixdate: the obsolete forms are rare enough to treat as absent.
std::optional<HttpTime> parse_http_date(std::string_view text);

}  // namespace brindle::utils::http_server
