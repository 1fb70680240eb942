#pragma once
// The API server: the route table wrapped in its request layers, bound to a
// TCP address and served until a shutdown signal.
//
//   ApiServer server(ApiServerConfig::defaults(), orchestrator);
//   auto ended = co_await std::move(server).serve_with_shutdown(shutdown_signal());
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

class ListeningApiServer {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::string local_address() const { return server_.local_address(); }

  // Serves until `shutdown` completes or shutdown() is called.
  runtime::Task<error::Expected<void, error::IoError>> serve(runtime::Task<void> shutdown) const;
  void shutdown() const { server_.shutdown(); }

 private:
  friend class ApiServer;
  explicit ListeningApiServer(utils::http_server::Server server) : server_(std::move(server)) {}
  utils::http_server::Server server_;
};

}  // namespace brindle::api
