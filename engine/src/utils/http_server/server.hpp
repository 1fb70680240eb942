#pragma once
// An HTTP/1.1 server on the runtime: one listener, one task per connection,
// keep-alive, and a graceful shutdown that frees the port at once.
//
//   auto server = Server::bind(ex, "127.0.0.1", 0, router);
//   co_await server->serve(until_stopped());   // returns once drained
//
// Shutdown (the signal completes, or shutdown() from anywhere) closes the
// listener at once, closes connections that wait for a request, lets the
// responses in flight finish (their connections close after them) and then
// ends serve(). Accepted connections hold the port as much as the listener
// does, so idle keep-alive clients must not keep it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::utils::http_server {

inline constexpr std::string_view kServerTarget = "brindle::utils::http_server";

struct ServerOptions {
  // How long a connection may wait for (the rest of) its next request.
  std::chrono::seconds idle_timeout{60};
  // How long writing one response may take.
  std::chrono::seconds write_timeout{60};
  std::size_t header_limit = 16 * 1024;
  // A larger body is not kept: the request reaches the handler with
  // Request::body_over_limit set, and the connection closes after the answer.
  std::uint64_t body_limit = 1024 * 1024;
  int backlog = 1024;
};

class Server {
 public:
  // Opens the listener (address reuse on) on address:port; port 0 picks a
  // free one. The error carries the operating system's text.
  static error::Expected<Server, error::IoError> bind(runtime::Executor ex, const std::string& address,
                                                      std::uint16_t port, Router router, ServerOptions options = {});
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // "0.0.0.0:8080".
  std::string local_address() const;
  std::uint16_t port() const;

  // Serves until `shutdown_signal` completes or shutdown() is called, then
  // shuts down gracefully and returns once no connection is left. Without
  // a time limit of its own: bound the wait with wait_closed or a join.
  // The error: accepting failed for good (the connections were drained).
  runtime::Task<error::Expected<void, error::IoError>> serve(runtime::Task<void> shutdown_signal) const;

  // Starts the graceful shutdown; any thread, any number of times.
  void shutdown() const;
  // Waits at most `limit` for serve() to have returned; whether it has.
  runtime::Task<bool> wait_closed(runtime::Clock::duration limit) const;
  // Connections open right now (for tests and diagnostics).
  std::size_t open_connections() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace brindle::utils::http_server
