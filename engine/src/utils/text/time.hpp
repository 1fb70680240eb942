#pragma once
// UTC date-times and their RFC 3339 text, as records store them.
#include <chrono>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace brindle::utils {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view kRfc3339Invalid = "input is not a valid RFC 3339 date-time";
// Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11.
inline constexpr std::string_view kRfc3339OutOfRange = "date-time is outside the supported range (1677 to 2262)";

Timestamp now_utc();

// Any RFC 3339 date-time with any offset ("Z", "z", "+02:00", "-05:30"), a
// 'T' or 't' separator, and a fraction of any length (kept to nanoseconds,
// further digits truncated); converted to UTC. A leap second (":60") is
// accepted and counted as the first second of the next minute, since the
// clock's time scale has no leap seconds.
error::Expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", a fraction only when the nanoseconds are not zero,
// of 3, 6 or 9 digits (the fewest that hold the value exactly), then "Z".
std::string format_rfc3339(Timestamp t);

}  // namespace brindle::utils
