/*
 * Wraps the route table in coroutines that take a request and the next handler, and either answer
 * at once or pass the request on. The Host and Origin checks act before the route and may stop the
 * request there; the CORS, timeout and tracing layers also act on what comes back. The factories
 * at the end bind the settings to these coroutines, with origin lists held as shared constants.
 * The request is moved along the chain, so a layer must take what it needs later before it calls
 * next.
 */
#include "api/layers.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "api/models.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"

namespace brindle::api {

namespace http = utils::http_server;
using http::Handler;
using http::Middleware;

namespace {

constexpr std::string_view kAllowedMethods = "GET,POST,DELETE";
constexpr std::string_view kAllowedHeaders = "content-type,authorization";
constexpr std::string_view kMaxAgeSeconds = "3600";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast matters where char is signed: a byte such as 0xc3 would be negative there and count
    // as below 0x20. Tab is let through.
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool listed(const std::vector<std::string>& allowed, std::string_view origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

// A Host value naming the loopback: the name, then optionally ":" and a port.
bool loopback_host(std::string_view host) {
  std::string_view name = host;
  // The brackets stay part of the name: "[::1]:7333" splits into "[::1]" and ":7333". Without
  // brackets the first colon splits, so a bare "::1" gives an empty name and is refused.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    host.remove_prefix(close + 1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  if (!host.empty()) {
    // What follows the name must be a colon and one to five digits, hence a length of two to six.
    // "localhost:" and "[::1]x" are both refused.
    if (host.front() != ':' || host.size() == 1 || host.size() > 6) return false;
    if (!std::all_of(host.begin() + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return name == "127.0.0.1" || http::iequals(name, "localhost") || name == "[::1]";
}

runtime::Task<http::Response> check_host(http::Request request, Handler next) {
  const auto host = request.headers.get("host");
  // HTTP/1.0 clients may send none; a browser always does.
  if (host && !loopback_host(*host)) co_return error_response(421, std::string(kMisdirectedRequest));
  co_return co_await next(std::move(request));
}

runtime::Task<http::Response> check_origin(std::shared_ptr<const std::vector<std::string>> allowed,
                                           http::Request request, Handler next) {
  const auto origin = request.headers.get("origin");
  if (origin && !listed(*allowed, *origin)) co_return error_response(403, std::string(kOriginNotAllowed));
  co_return co_await next(std::move(request));
}

void add_cors_origin(http::Response& response, const std::vector<std::string>& allowed,
                     const std::optional<std::string_view>& origin) {
  // An origin outside the list gets no allow header, yet Vary is added either way, so that a cache
  // does not hand an answer made for one origin to another.
  if (origin && listed(allowed, *origin)) response.headers.set("access-control-allow-origin", std::string(*origin));
  response.headers.add("vary", std::string(kVary));
}

runtime::Task<http::Response> cors(std::shared_ptr<const std::vector<std::string>> allowed, http::Request request,
                                   Handler next) {
  const auto origin_view = request.headers.get("origin");
  // The view points into the request's headers, and the request is moved into next below; the copy
  // keeps the origin usable once the route has answered.
  const std::optional<std::string> origin = origin_view ? std::optional<std::string>(*origin_view) : std::nullopt;
  if (request.method == "OPTIONS") {
    http::Response preflight = http::Response::empty(200);
    add_cors_origin(preflight, *allowed, origin);
    preflight.headers.set("access-control-allow-methods", std::string(kAllowedMethods));
    preflight.headers.set("access-control-allow-headers", std::string(kAllowedHeaders));
    preflight.headers.set("access-control-max-age", std::string(kMaxAgeSeconds));
    co_return preflight;
  }
  http::Response response = co_await next(std::move(request));
  add_cors_origin(response, *allowed, origin);
  co_return response;
}

// Over a connection, its own deadline bounds the route: a request then
// costs no timer and no parallel group of its own.
runtime::Task<http::Response> limited_by_connection(std::shared_ptr<http::HandlingLimit> handling,
                                                    runtime::Clock::duration limit, http::Request request,
                                                    Handler next) {
  handling->begin(limit);
  // Kept outside the try so that end() is reached whether the route answers or throws, and because
  // the language forbids co_await inside a catch handler.
  std::optional<http::Response> answered;
  try {
    answered = co_await next(std::move(request));
  } catch (...) {
    // The route failed, or was cancelled when the limit passed.
  }
  // Asked before the answer is looked at: once the limit has passed the result is 408, even if the
  // route still produced a response.
  if (handling->end()) {
    // The cancellation stays with the coroutine until reset, and the answer
    // has yet to pass the outer layers and be written.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_return http::Response::empty(408);
  }
  if (!answered) co_return text_response(500, "Internal Server Error");
  co_return std::move(*answered);
}

runtime::Task<http::Response> time_limited(std::chrono::nanoseconds limit, http::Request request, Handler next) {
  const auto bound = std::chrono::duration_cast<runtime::Clock::duration>(limit);
  if (auto handling = request.limit) {
    co_return co_await limited_by_connection(std::move(handling), bound, std::move(request), std::move(next));
  }
  // A request that carries no handling limit is timed here instead. The error then tells a passed
  // limit (408) from a failed route (500).
  auto answered = co_await runtime::with_timeout(bound, next(std::move(request)));
  if (answered) co_return std::move(answered).value();
  if (answered.error().timed_out()) co_return http::Response::empty(408);
  // The route failed outright; the server's own answer to a failing handler.
  co_return text_response(500, "Internal Server Error");
}

// The version is one number, major times ten plus minor: 11 becomes "HTTP/1.1".
std::string version_text(unsigned version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

runtime::Task<http::Response> traced(http::Request request, Handler next) {
  const auto began = std::chrono::steady_clock::now();
  // Logged before next is called, because the request is moved away there and its method and
  // target cannot be relied on afterwards.
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kApiServerTarget, "started processing request",
              {log::field("method", request.method), log::field("uri", request.target),
               log::field("version", version_text(request.version))});
  }
  http::Response response = co_await next(std::move(request));
  const auto latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kApiServerTarget, "finished processing request",
              {log::field("latency_ms", latency_ms), log::field("status", response.status)});
  }
  if (response.status >= 500 && response.status <= 599) {
    log::emit(log::Level::Error, kApiServerTarget, "response failed",
              {log::field("classification", fmt::format("Status code: {}", response.status)),
               log::field("latency_ms", latency_ms)});
  }
  co_return response;
}

}  // namespace

std::vector<std::string> allowed_origins(const std::optional<std::string>& cors_origins, std::uint16_t api_port,
                                         bool development_origin) {
  if (!cors_origins) return default_allowed_origins(api_port, development_origin);
  std::vector<std::string> out;
  std::string_view rest = *cors_origins;
  for (;;) {
    const auto comma = rest.find(',');
    // With no comma left, comma is npos and substr takes the whole rest, so the last piece goes
    // the same way as the others. "a, ,b" gives "a", "" and "b".
    const std::string_view piece = trim_blanks(rest.substr(0, comma));
    // Trimming comes first, so a line break at the end of a piece is cut off and the piece kept,
    // while one in its middle drops the piece.
    if (!has_control_character(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Middleware host_check_layer() { return check_host; }

Middleware origin_check_layer(std::vector<std::string> allowed) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  // The lambda is not a coroutine itself. It passes the shared pointer and the request by value to
  // one whose frame then owns them, so a suspended check does not depend on the lambda's captures
  // or the caller's request.
  return [shared](http::Request&& request, Handler next) { return check_origin(shared, std::move(request), std::move(next)); };
}

Middleware cors_layer(std::vector<std::string> allowed) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  return [shared](http::Request&& request, Handler next) { return cors(shared, std::move(request), std::move(next)); };
}

Middleware timeout_layer(std::chrono::nanoseconds limit) {
  return [limit](http::Request&& request, Handler next) {
    return time_limited(limit, std::move(request), std::move(next));
  };
}

Middleware tracing_layer() { return traced; }

}  // namespace brindle::api
