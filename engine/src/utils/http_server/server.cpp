// The only file of the server layer that sees Asio's sockets and Beast.
#include "utils/http_server/server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/http_server/http_date.hpp"
#include "utils/log/log.hpp"
#include "utils/os/descriptor_limit.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using IoResult = error::Expected<void, error::IoError>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds one sendfile call, so that one connection does not hold its worker
// for long when the socket buffer is large.
constexpr std::uint64_t kSendfileChunk = 1024 * 1024;
// What the wait for a kept-alive connection's next request reads at most.
constexpr std::size_t kFirstRead = 4096;
// Out of descriptors, a server retries this often even when none of its own
// connections closes: what frees them may be elsewhere in the process.
constexpr auto kStarvedRetry = std::chrono::milliseconds(100);
// An episode of not accepting is over once the server accepts with at most
// half its cap in use and has not had to stop for this long.
constexpr auto kEpisodeQuiet = std::chrono::seconds(1);
// Used when the descriptor limit cannot be read: the usual soft limit.
constexpr std::uint64_t kAssumedDescriptorLimit = 1024;

error::IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return error::IoError::from_errno(ec.value());
  }
  return error::IoError{std::make_error_code(std::errc::io_error), ec.message()};
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

os::TcpEndpoint os_endpoint(const tcp::endpoint& ep) {
  os::TcpEndpoint out;
  out.port = ep.port();
  if (ep.address().is_v4()) {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    out.family = os::Family::Ipv6;
    const auto bytes = ep.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Waiting for a request: a shutdown may close it. Touched on the
  // connection's strand only.
  bool idle = true;
};

bool no_body_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

struct Server::Core {
  Core(runtime::Executor e, tcp::acceptor a, Handler h, ServerOptions o, std::size_t cap, std::string addr,
       std::uint16_t p)
      : ex(std::move(e)), acceptor(std::move(a)), handler(std::move(h)), options(std::move(o)),
        max_connections(cap), slots(cap), address(std::move(addr)), port(p) {}

  runtime::Executor ex;
  tcp::acceptor acceptor;  // used on serve()'s strand only
  Handler handler;
  ServerOptions options;
  const std::size_t max_connections;
  // One permit for each connection, held until it has closed.
  runtime::AsyncSemaphore slots;
  std::string address;
  std::uint16_t port;

  runtime::CancelToken stop_requested;
  runtime::CancelToken drained;  // draining, and no connection left
  runtime::CancelToken closed;   // serve() has returned
  std::atomic<bool> draining{false};

  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  // Cancelled, and replaced, each time a connection has closed.
  runtime::CancelToken closing;

  // The number of connections with this one.
  std::size_t add(std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    connections.push_back(std::move(conn));
    return connections.size();
  }

  void remove(const std::shared_ptr<Connection>& conn) {
    bool last = false;
    runtime::CancelToken closed;
    {
      std::lock_guard lock(mutex);
      connections.remove(conn);
      last = connections.empty() && draining.load();
      closed = std::exchange(closing, runtime::CancelToken());
    }
    closed.cancel();
    if (last) drained.cancel();
  }

  runtime::CancelToken next_close() const {
    std::lock_guard lock(mutex);
    return closing;
  }

  void begin_drain() {
    draining.store(true);
    bool none = false;
    {
      std::lock_guard lock(mutex);
      none = connections.empty();
      // A connection is only closed on its own strand; one that is busy sees
      // `draining` once its response is written and closes then.
      for (const auto& conn : connections) {
        asio::post(conn->stream.get_executor(), [conn] {
          if (conn->idle) conn->stream.close();
        });
      }
    }
    if (none) drained.cancel();
  }
};

namespace {

using Core = Server::Core;

struct RemoveOnExit {
  std::shared_ptr<Core> core;
  std::shared_ptr<Connection> conn;
  ~RemoveOnExit() { core->remove(conn); }
};

Request to_request(http::request<http::string_body>& msg) {
  Request r = Request::from_target(std::string(msg.method_string()), std::string(msg.target()));
  r.version = msg.version();
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  return r;
}

runtime::Task<Response> call_handler(const Handler& handler, Request request) {
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    log::error(kServerTarget, "Request handler failed: {}", e.what());
  }
  co_return Response::text(500, "Internal Server Error", "text/plain; charset=utf-8");
}

// "HTTP/1.1 200 OK\r\n": made once for each status and version.
std::string_view status_line(unsigned status, unsigned version) {
  struct Lines {
    std::array<std::string, 500> v10, v11;
  };
  static const Lines lines = [] {
    Lines l;
    for (unsigned s = 100; s < 600; ++s) {
      const auto reason = http::obsolete_reason(static_cast<http::status>(s));
      l.v10[s - 100] = fmt::format("HTTP/1.0 {} {}\r\n", s, std::string_view(reason.data(), reason.size()));
      l.v11[s - 100] = fmt::format("HTTP/1.1 {} {}\r\n", s, std::string_view(reason.data(), reason.size()));
    }
    return l;
  }();
  if (status < 100 || status >= 600) status = 500;
  return version >= 11 ? lines.v11[status - 100] : lines.v10[status - 100];
}

// The Date value, formatted at most once a second on each thread.
std::string_view date_text() {
  thread_local std::chrono::sys_seconds formatted_for{};
  thread_local std::string text;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != formatted_for || text.empty()) {
    text = format_http_date(now);
    formatted_for = now;
  }
  return text;
}

// The head as the response says, then Date, Connection and Content-Length,
// which are the server's (in the order the answers have always had).
std::string response_head(const Response& r, unsigned version, bool keep, std::optional<std::uint64_t> length) {
  std::string head;
  head.reserve(320);
  head += status_line(r.status, version);
  bool has_date = false;
  for (const auto& [name, value] : r.headers.fields()) {
    if (iequals(name, "content-length") || iequals(name, "connection")) continue;
    has_date = has_date || iequals(name, "date");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_date) head.append("Date: ").append(date_text()).append("\r\n");
  if (version >= 11 && !keep) head += "Connection: close\r\n";
  if (version < 11 && keep) head += "Connection: keep-alive\r\n";
  if (length) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), *length).ptr;
    head.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  head += "\r\n";
  return head;
}

runtime::Task<bool> write_text(beast::tcp_stream& stream, std::string head, std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
  co_return !ec;
}

runtime::Task<boost::system::error_code> until_writable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  co_return ec;
}

// The file straight from the page cache to the socket (sendfile), waiting
// for room in the socket buffer in between.
runtime::Task<bool> send_file_range(beast::tcp_stream& stream, int file_fd, std::uint64_t offset,
                                    std::uint64_t length, std::chrono::seconds limit) {
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const auto deadline = runtime::Clock::now() + limit;
  auto at = static_cast<off_t>(offset);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendfileChunk));
    const ssize_t sent = ::sendfile(socket.native_handle(), file_fd, &at, want);
    if (sent > 0) {
      remaining -= static_cast<std::uint64_t>(sent);
      continue;
    }
    // A file cut short after the length was announced: the client sees the
    // connection end early, never a wrong length.
    if (sent == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    const auto left = deadline - runtime::Clock::now();
    if (left <= runtime::Clock::duration::zero()) co_return false;
    auto waited = co_await runtime::with_timeout(left, until_writable(socket));
    if (!waited || *waited) co_return false;
  }
  co_return true;
}

runtime::Task<bool> write_file_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep,
                                        std::chrono::seconds limit) {
  const FileBody file = *res.file;
  std::shared_ptr<const utils::os::UniqueFd> fd = file.fd;
  if (!fd || !*fd) fd = std::make_shared<const utils::os::UniqueFd>(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) {
    auto failed = Response::text(500, "Internal Server Error", "text/plain; charset=utf-8");
    co_return co_await write_text(stream, response_head(failed, version, keep, failed.body.size()), failed.body);
  }
  if (!co_await write_text(stream, response_head(res, version, keep, file.length), {})) co_return false;
  co_return co_await send_file_range(stream, fd->get(), file.offset, file.length, limit);
}

runtime::Task<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep, bool head,
                                   std::chrono::seconds limit) {
  if (head || no_body_status(res.status)) {
    const auto length = no_body_status(res.status) ? std::nullopt : std::optional<std::uint64_t>(res.body_size());
    co_return co_await write_text(stream, response_head(res, version, keep, length), {});
  }
  if (res.file) co_return co_await write_file_response(stream, std::move(res), version, keep, limit);
  const std::string_view body = res.body_bytes();
  co_return co_await write_text(stream, response_head(res, version, keep, body.size()), body);
}

// The answer to a request that could not be read, if it deserves one.
std::optional<Response> read_failure_answer(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) {
    return Response::text(431, "Request Header Fields Too Large", "text/plain; charset=utf-8");
  }
  if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return Response::text(400, "Bad Request", "text/plain; charset=utf-8");
  }
  return std::nullopt;
}

// Closing with the client's body still unread would reset the connection,
// and the client could lose the answer it has not read yet: read on and drop
// what it still sends, for a bounded time.
runtime::Task<void> discard_unread_body(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 64 * 1024> sink{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

std::optional<ConnectionEnds> connection_ends(const tcp::socket& socket) {
  boost::system::error_code local_ec;
  boost::system::error_code peer_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto peer = socket.remote_endpoint(peer_ec);
  if (local_ec || peer_ec) return std::nullopt;
  return ConnectionEnds{os_endpoint(local), os_endpoint(peer)};
}

// `slot` is held until the connection has ended: the frame's parameters go
// after its locals, the guard that removes the connection among them.
runtime::Task<void> run_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> conn,
                                   [[maybe_unused]] runtime::SemaphorePermit slot) {
  RemoveOnExit guard{core, conn};
  try {
    if (core->options.screen) {
      // A connection whose ends cannot be read any more is gone already.
      const auto ends = connection_ends(conn->stream.socket());
      auto refusal = ends ? core->options.screen(*ends) : std::nullopt;
      if (!ends || refusal) {
        conn->stream.expires_after(core->options.write_timeout);
        if (refusal && co_await write_response(conn->stream, std::move(*refusal), 11, false, false,
                                               core->options.write_timeout)) {
          co_await discard_unread_body(conn->stream);
        }
        conn->stream.close();
        co_return;
      }
    }
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      if (core->draining.load()) break;
      conn->idle = true;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(core->options.header_limit));
      parser.body_limit(core->options.body_limit);
      // A kept-alive connection may wait idle_timeout for its next request;
      // once it has begun one (a new connection at once), the whole head
      // must come within header_timeout.
      if (!std::exchange(first, false) && buffer.size() == 0) {
        conn->stream.expires_after(core->options.idle_timeout);
        auto [wec, wn] = co_await conn->stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
        buffer.commit(wn);
        if (wec) break;
      }
      conn->stream.expires_after(core->options.header_timeout);
      auto [hec, hn] = co_await http::async_read_header(conn->stream, buffer, parser, kTuple);
      conn->idle = false;
      boost::system::error_code ec = hec;
      // A declared length over the limit fails here already; nothing of the
      // body is read then.
      bool over_limit = ec == http::error::body_limit;
      if (!ec && !parser.is_done()) {
        // Clients that ask first (curl does for bodies over 1 KB) would
        // otherwise wait a second before sending the body.
        if (iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
          auto [cec, cn] = co_await http::async_write(conn->stream, go_on, kTuple);
          ec = cec;
        }
        if (!ec) {
          conn->stream.expires_after(core->options.idle_timeout);
          auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
          ec = bec;
          over_limit = ec == http::error::body_limit;
        }
      }
      if (ec && !over_limit) {
        if (auto answer = read_failure_answer(ec)) {
          conn->stream.expires_after(core->options.write_timeout);
          co_await write_response(conn->stream, std::move(*answer), 11, false, false, core->options.write_timeout);
        }
        break;
      }
      auto& msg = parser.get();
      const unsigned version = msg.version();
      // The rest of an over-limit body is never read, so the connection
      // cannot carry another request.
      const bool wants_keep_alive = msg.keep_alive() && !over_limit;
      if (over_limit) msg.body().clear();
      Request request = to_request(msg);
      request.body_over_limit = over_limit;
      const bool head = request.method == "HEAD";
      conn->stream.expires_never();
      Response response = co_await call_handler(core->handler, std::move(request));
      const bool keep = wants_keep_alive && !core->draining.load();
      conn->stream.expires_after(core->options.write_timeout);
      const bool written = co_await write_response(conn->stream, std::move(response), version, keep, head,
                                                      core->options.write_timeout);
      if (written && over_limit) co_await discard_unread_body(conn->stream);
      if (!written || !keep) break;
    }
  } catch (const std::exception& e) {
    log::warn(kServerTarget, "Connection ended with an error: {}", e.what());
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
}

bool system_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category();
}

// Accepting failed for want of descriptors or memory: the pending caller
// stays in the backlog, and accepting again at once would fail again.
bool starved_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return system_error(ec);
    default:
      return false;
  }
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return system_error(ec);
    default:
      return false;
  }
}

// One episode of not accepting, at the cap or starved, from its first stop
// until the server accepts with at most half its cap in use and without
// having had to stop for kEpisodeQuiet: a flood that holds a server at its
// cap, or a shortage that comes and goes, stays one episode.
class AcceptEpisode {
 public:
  // The server stops (or has just resumed after a stop); true when this
  // begins an episode.
  bool stopped() {
    last_stop_ = runtime::Clock::now();
    return !std::exchange(open_, true);
  }
  // An accept succeeded; true when this ends the episode.
  bool accepted(std::size_t in_use, std::size_t cap) {
    if (!open_ || in_use > cap / 2 || runtime::Clock::now() - last_stop_ < kEpisodeQuiet) return false;
    open_ = false;
    return true;
  }

 private:
  bool open_ = false;
  runtime::Clock::time_point last_stop_{};
};

runtime::Task<void> until_closing_or(runtime::CancelToken closing, runtime::Clock::duration limit) {
  co_await runtime::select(closing.wait(), runtime::sleep_for(limit));
}

runtime::Task<IoResult> accept_loop(std::shared_ptr<Core> core) {
  AcceptEpisode episode;
  for (;;) {
    // Checked right before each accept on this strand: a cancellation that
    // came between two accepts has no operation to reach.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return IoResult{};
    auto slot = core->slots.try_acquire();
    if (!slot) {
      if (episode.stopped()) log::warn(kServerTarget, "{}", at_connection_cap(core->address, core->max_connections));
      slot = co_await core->slots.acquire();
      episode.stopped();
    }
    // Each connection on a strand of its own over the io_context, never
    // nested inside the strand of the task that serves.
    tcp::socket peer(runtime::detail::new_strand(core->ex));
    auto [ec] = co_await core->acceptor.async_accept(peer, kTuple);
    if (ec == asio::error::operation_aborted) co_return IoResult{};
    if (ec && starved_accept_error(ec)) {
      if (episode.stopped()) log::warn(kServerTarget, "{}", accept_starved(core->address, io_error(ec).to_string()));
      co_await until_closing_or(core->next_close(), kStarvedRetry);
      episode.stopped();
      continue;
    }
    if (ec) {
      if (!transient_accept_error(ec)) co_return error::unexpected(io_error(ec));
      log::warn(kServerTarget, "Accepting a connection on {} failed: {}", core->address, io_error(ec).to_string());
      if (ec.value() != ECONNABORTED && ec.value() != EINTR) co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    boost::system::error_code ignored;
    peer.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(peer));
    const std::size_t in_use = core->add(conn);
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, run_connection(core, std::move(conn), std::move(*slot)), asio::detached);
    if (episode.accepted(in_use, core->max_connections)) {
      log::info(kServerTarget, "{}", accepting_again(core->address));
    }
  }
}

runtime::Task<void> until_stopped(runtime::Task<void> signal, runtime::CancelToken stop_requested) {
  co_await runtime::select(std::move(signal), stop_requested.wait());
}

runtime::Task<IoResult> serve_until(std::shared_ptr<Core> core, runtime::Task<void> shutdown_signal) {
  auto ended =
      co_await runtime::select(accept_loop(core), until_stopped(std::move(shutdown_signal), core->stop_requested));
  IoResult result;
  if (ended.index() == 0) result = std::get<0>(std::move(ended));
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
  core->begin_drain();
  co_await core->drained.wait();
  core->closed.cancel();
  co_return result;
}

runtime::Task<bool> wait_closed_for(std::shared_ptr<Core> core, runtime::Clock::duration limit) {
  auto waited = co_await runtime::with_timeout(limit, core->closed.wait());
  co_return waited.has_value();
}

}  // namespace

std::string at_connection_cap(std::string_view address, std::size_t cap) {
  return fmt::format("Connections on {} reached the limit of {}; accepting none until one closes", address, cap);
}

std::string accept_starved(std::string_view address, std::string_view error) {
  return fmt::format("Accepting a connection on {} failed: {}; accepting none until a connection closes", address,
                     error);
}

std::string accepting_again(std::string_view address) {
  return fmt::format("Accepting connections on {} again", address);
}

std::size_t connection_share(std::uint64_t soft_descriptor_limit) {
  const std::uint64_t left = soft_descriptor_limit > kDescriptorReserve ? soft_descriptor_limit - kDescriptorReserve : 0;
  const std::uint64_t share = left / kServerShares;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, kMinConnections, kMaxConnections));
}

error::Expected<Server, error::IoError> Server::bind(runtime::Executor ex, const std::string& address,
                                                     std::uint16_t port, Router router, ServerOptions options) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) return error::unexpected(error::IoError::from_errno(EINVAL, fmt::format("invalid address '{}'", address)));
  const tcp::endpoint wanted(addr, port);
  tcp::acceptor acceptor(ex);
  if (acceptor.open(wanted.protocol(), ec); ec) return error::unexpected(io_error(ec));
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return error::unexpected(io_error(ec));
  if (acceptor.bind(wanted, ec); ec) return error::unexpected(io_error(ec));
  if (acceptor.listen(options.backlog, ec); ec) return error::unexpected(io_error(ec));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return error::unexpected(io_error(ec));
  const auto limit = os::descriptor_limit();
  const std::size_t share = connection_share(limit ? limit->soft : kAssumedDescriptorLimit);
  const std::size_t cap = std::max<std::size_t>(1, options.max_connections.value_or(share));
  auto core = std::make_shared<Core>(ex, std::move(acceptor), router.handler(), std::move(options), cap,
                                     endpoint_text(local), local.port());
  return Server(std::move(core));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::string Server::local_address() const { return core_->address; }
std::uint16_t Server::port() const { return core_->port; }

// Holds the core itself, not the Server: a task may outlive the object.
runtime::Task<IoResult> Server::serve(runtime::Task<void> shutdown_signal) const {
  return serve_until(core_, std::move(shutdown_signal));
}

void Server::shutdown() const { core_->stop_requested.cancel(); }

runtime::Task<bool> Server::wait_closed(runtime::Clock::duration limit) const {
  return wait_closed_for(core_, limit);
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections.size();
}

}  // namespace brindle::utils::http_server
