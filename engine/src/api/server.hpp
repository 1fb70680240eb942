#pragma once
// The API server: the route table wrapped in its request layers, bound to a
// TCP address and served until a shutdown signal.
//
//   ApiServer server(ApiServerConfig::defaults(), orchestrator);
//   auto ended = co_await std::move(server).serve_with_shutdown(shutdown_signal());
//
// Or the listener first and the engine after it (the engine daemon):
//   auto listener = ApiListener::bind(ex, config);     // holds the port
//   auto serving = std::move(*listener).attach(engine);  // the routes
//   co_await serving.serve(shutdown_signal());
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/handlers/handlers.hpp"
#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/http_server/router.hpp"
#include "utils/http_server/server.hpp"

namespace brindle::api {

// Body readers take at most this much of a request body.
inline constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;

// A server that could not bind or serve: this, then the error's text (the
// engine daemon and the desktop application's embedded API alike).
inline constexpr std::string_view kApiServerErrorPrefix = "API server error: ";

// A failed bind: the address, then the operating system's text.
inline constexpr std::string_view kBindFailed = "{}: {}";
// Logged once by a bind on a host without IPv6 loopback.
inline constexpr std::string_view kNoIpv6Loopback = "No IPv6 loopback on this host ({}); serving {} alone";

inline constexpr std::string_view kWildcardOriginRefused =
    "cors_origins must not contain \"*\"; leave it unset for the built-in origins";

struct SocketAddress {
  std::string ip = "127.0.0.1";  // IPv4, or IPv6 without brackets
  std::uint16_t port = 7333;

  // "127.0.0.1:7333", "[::1]:7333".
  std::string to_string() const;
};

struct ApiServerConfig {
  // When present, every request must carry exactly this in X-API-Key.
  std::optional<std::string> api_key;
  // Comma-separated browser origins; absent means the built-in list.
  std::optional<std::string> cors_origins;
  // 127.0.0.1 holds its port on [::1] as well: browsers and GLib try
  // "localhost" there first, so whoever held it would be the engine to them.
  SocketAddress bind_address;
  // Admit the user interface's development server (kDevelopmentOrigin) with
  // the built-in origins; only a UI developer asks for it.
  bool development_origin = false;
  bool enable_tracing = true;

  static ApiServerConfig defaults() { return {}; }
};

class ListeningApiServer;
class ApiListener;

class ApiServer {
 public:
  ApiServer(ApiServerConfig config, OrchestratorHandle state);

  // The route table inside its layers; outermost first: Host check, Origin
  // check, CORS, tracing, API key, timeout.
  utils::http_server::Router create_app() const;

  // Binds, logs the start, serves until `shutdown` completes and the open
  // connections have finished. Only connections from the engine's own user
  // (or root) are served (peer_user.hpp). A failed bind returns the operating system's
  // error and logs nothing.
  runtime::Task<error::Expected<void, error::IoError>> serve_with_shutdown(runtime::Task<void> shutdown) &&;

  // The first half alone: bound and logged, not yet serving (a caller that
  // must know the port before it serves).
  error::Expected<ListeningApiServer, error::IoError> listen(runtime::Executor ex) &&;

 private:
  ApiServerConfig config_;
  OrchestratorHandle state_;
};

// The API's listener (two, where 127.0.0.1 has its [::1] twin), bound
// before there is an engine to route to: a caller
// that must hold the port before it builds the engine (its directories, its
// database) binds this first and attaches the engine once it is built. No
// connection is accepted before serve(), so none meets the missing routes.
class ApiListener {
 public:
  // Binds and logs the start, as listen() does. The error names the address
  // that failed and keeps the system's code: either loopback address of the
  // port held by another program keeps the API from starting. A host
  // without IPv6 loopback is logged (kNoIpv6Loopback) and served on IPv4.
  static error::Expected<ApiListener, error::IoError> bind(runtime::Executor ex, ApiServerConfig config);

  // The IPv4 address, "127.0.0.1:7333".
  std::string local_address() const { return server_.local_address(); }
  // Whether [::1] is held too.
  bool holds_ipv6_loopback() const { return ipv6_server_.has_value(); }

  // The routes over `state`, in their layers (origins of the bound port);
  // ready to serve.
  ListeningApiServer attach(OrchestratorHandle state) &&;

 private:
  ApiListener(ApiServerConfig config, utils::http_server::Server server,
              std::optional<utils::http_server::Server> ipv6_server, utils::http_server::Router routes)
      : config_(std::move(config)),
        server_(std::move(server)),
        ipv6_server_(std::move(ipv6_server)),
        routes_(std::move(routes)) {}
  ApiServerConfig config_;
  utils::http_server::Server server_;
  std::optional<utils::http_server::Server> ipv6_server_;
  // Empty while unattached; the server already holds it as its handler.
  utils::http_server::Router routes_;
};

class ListeningApiServer {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::string local_address() const { return server_.local_address(); }

  // Serves until `shutdown` completes or shutdown() is called, on every
  // address held.
  runtime::Task<error::Expected<void, error::IoError>> serve(runtime::Task<void> shutdown) const;
  void shutdown() const;

 private:
  friend class ApiListener;
  ListeningApiServer(utils::http_server::Server server, std::optional<utils::http_server::Server> ipv6_server)
      : server_(std::move(server)), ipv6_server_(std::move(ipv6_server)) {}
  utils::http_server::Server server_;
  std::optional<utils::http_server::Server> ipv6_server_;
};

}  // namespace brindle::api
