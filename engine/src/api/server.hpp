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
  SocketAddress bind_address;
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

// The API's listener, bound before there is an engine to route to: a caller
// that must hold the port before it builds the engine (its directories, its
// database) binds this first and attaches the engine once it is built. No
// connection is accepted before serve(), so none meets the missing routes.
class ApiListener {
 public:
  // Binds and logs the start, as listen() does; the same errors.
  static error::Expected<ApiListener, error::IoError> bind(runtime::Executor ex, ApiServerConfig config);

  std::string local_address() const { return server_.local_address(); }

  // The routes over `state`, in their layers; ready to serve.
  ListeningApiServer attach(OrchestratorHandle state) &&;

 private:
  ApiListener(ApiServerConfig config, utils::http_server::Server server, utils::http_server::Router routes)
      : config_(std::move(config)), server_(std::move(server)), routes_(std::move(routes)) {}
  ApiServerConfig config_;
  utils::http_server::Server server_;
  // Empty while unattached; the server already holds it as its handler.
  utils::http_server::Router routes_;
};

class ListeningApiServer {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::string local_address() const { return server_.local_address(); }

  // Serves until `shutdown` completes or shutdown() is called.
  runtime::Task<error::Expected<void, error::IoError>> serve(runtime::Task<void> shutdown) const;
  void shutdown() const { server_.shutdown(); }

 private:
  friend class ApiListener;
  explicit ListeningApiServer(utils::http_server::Server server) : server_(std::move(server)) {}
  utils::http_server::Server server_;
};

}  // namespace brindle::api
