#include "api/auth.hpp"

namespace brindle::api {

namespace {

// Header values that are text: visible ASCII and tabs.
bool header_text(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

runtime::Task<utils::http_server::Response> auth_middleware(std::string key, utils::http_server::Request request,
                                                            utils::http_server::Handler next) {
  const auto given = request.headers.get(kApiKeyHeader);
  // Byte for byte: no trimming, letter case significant. A key that is not
  // header text can never match.
  if (!given || !header_text(*given) || !header_text(key) || *given != key) {
    co_return utils::http_server::Response::empty(401);
  }
  co_return co_await next(std::move(request));
}

}  // namespace brindle::api
