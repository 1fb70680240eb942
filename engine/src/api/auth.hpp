#pragma once
// The optional API key: every request must carry exactly the configured
// value in X-API-Key, else 401 with an empty body.
#include <string>

#include "runtime/asio.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::api {

inline constexpr std::string_view kApiKeyHeader = "X-API-Key";

runtime::Task<utils::http_server::Response> auth_middleware(std::string key, utils::http_server::Request request,
                                                            utils::http_server::Handler next);

}  // namespace brindle::api
