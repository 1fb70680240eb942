#pragma once
// The request layers around the route table, as Middleware of the server
// layer: the safety checks (Host, Origin), CORS, request tracing and the
// request timeout. The API key lives in auth.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/default_origins.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::api {

inline constexpr std::string_view kApiServerTarget = "brindle::api::server";

// The configured list: split at ",", pieces trimmed, pieces holding a
// control character skipped, empty pieces kept. Absent: the default list for
// the port the API bound (default_origins.hpp).
std::vector<std::string> allowed_origins(const std::optional<std::string>& cors_origins, std::uint16_t api_port,
                                         bool development_origin = false);

inline constexpr std::string_view kOriginNotAllowed = "Origin not allowed";
inline constexpr std::string_view kMisdirectedRequest = "Misdirected request";

// 421 {"error":"Misdirected request"} for a Host other than 127.0.0.1,
// localhost or [::1] (any port): a page whose name was rebound to the
// loopback address must not reach the API.
utils::http_server::Middleware host_check_layer();
// 403 {"error":"Origin not allowed"} for a request whose Origin is present
// and not in the list ("null" included); requests without one pass.
utils::http_server::Middleware origin_check_layer(std::vector<std::string> allowed);

// Answers preflights (every OPTIONS) itself with 200; adds the allowed
// origin and Vary to every other answer.
utils::http_server::Middleware cors_layer(std::vector<std::string> allowed);

inline constexpr std::chrono::seconds kRequestTimeout{30};
// 408 with an empty body once `limit` has passed; the route's unfinished
// work is dropped. What the engine runs as a task of its own (a service's
// stop or restart) goes on to its end.
utils::http_server::Middleware timeout_layer(std::chrono::nanoseconds limit);

// Debug events "started processing request" (method, uri, version) and
// "finished processing request" (status, latency_ms); an error event
// "response failed" for a 5xx answer.
utils::http_server::Middleware tracing_layer();

}  // namespace brindle::api
