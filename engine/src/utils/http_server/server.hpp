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
//
// Every connection holds a descriptor of the one process that also runs the
// engine, so a server holds at most max_connections at once: at that cap,
// or when accept fails for lack of descriptors or memory, it accepts nothing
// (the kernel keeps the callers in the listen backlog) until one of its
// connections closes. Such an episode is logged once when it begins and
// once when it is over, however long it lasts.
//
// One peer address holds at most max_connections_per_address of them, so a
// flood from one host leaves room for the others. A connection beyond its
// address's share takes the place of that address's oldest connection that
// waits for a request (or is closed at once when all of them are busy).
//
// The listener and every accepted connection are close-on-exec from their
// creation: a program the engine starts never holds the port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/http_server/router.hpp"
#include "utils/os/socket_owner.hpp"

namespace brindle::utils::http_server {

inline constexpr std::string_view kServerTarget = "brindle::utils::http_server";

// "Connections on {address} reached the limit of {n}; accepting none until one closes"
std::string at_connection_cap(std::string_view address, std::size_t cap);
// "Accepting a connection on {address} failed: {error}; accepting none until a connection closes"
std::string accept_starved(std::string_view address, std::string_view error);
// "Accepting connections on {address} again"
std::string accepting_again(std::string_view address);
// "Connections from {peer} on {address} reached the limit of {n} for one
// address; each new one takes the place of its oldest waiting one"
std::string at_address_share(std::string_view address, std::string_view peer, std::size_t share);

// A server's default cap: a quarter (kServerShares) of the descriptor limit
// left once kDescriptorReserve is set apart for the engine (its database,
// markers, logs, children's pipes, probes and downloads), between
// kMinConnections and kMaxConnections. With the usual soft limit of 1,024:
// 192 each, so that three flooded servers and the API still leave the
// reserve.
inline constexpr std::uint64_t kDescriptorReserve = 256;
inline constexpr std::uint64_t kServerShares = 4;
inline constexpr std::size_t kMinConnections = 8;
inline constexpr std::size_t kMaxConnections = 512;
std::size_t connection_share(std::uint64_t soft_descriptor_limit);

// The connections one peer address may hold: the cap less a quarter
// (kOtherPeersShare, at least one) kept for every other address. Loopback
// peers, the engine's own health probes among them, all come from
// 127.0.0.1: a local flood is the probe's own address, so a connection
// beyond the share displaces its address's oldest waiting one rather than
// being refused; a probe sends its request at once and is answered.
inline constexpr std::size_t kOtherPeersShare = 4;
std::size_t address_share(std::size_t cap);

// The two ends of an accepted connection.
struct ConnectionEnds {
  os::TcpEndpoint local;
  os::TcpEndpoint peer;
};
// Looks at each accepted connection before anything of it is read: nothing
// lets it in; an answer is its only answer (sent with Connection: close,
// whatever it asks), and then it closes. Runs on the connection's strand and
// must not wait for long.
using ConnectionScreen = std::function<std::optional<Response>(const ConnectionEnds&)>;

struct ServerOptions {
  // How long a kept-alive connection may wait for its next request, and a
  // request's body may take.
  std::chrono::seconds idle_timeout{60};
  // How long a request head may take: a new connection's from its accept,
  // a later one's from its first byte. Holding a connection open with half
  // a head must not hold its descriptor for long.
  std::chrono::seconds header_timeout{10};
  // How long writing one response may take.
  std::chrono::seconds write_timeout{60};
  std::size_t header_limit = 16 * 1024;
  // A larger body is not kept: the request reaches the handler with
  // Request::body_over_limit set, and the connection closes after the answer.
  std::uint64_t body_limit = 1024 * 1024;
  int backlog = 1024;
  // Absent: connection_share() of the soft descriptor limit at bind time.
  std::optional<std::size_t> max_connections;
  // Absent: address_share() of the cap.
  std::optional<std::size_t> max_connections_per_address;
  ConnectionScreen screen;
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
