// The only file of the server layer that sees Asio's sockets and Beast.
#include "utils/http_server/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/http_server/http_date.hpp"
#include "utils/log/log.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using IoResult = error::Expected<void, error::IoError>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kFileChunk = 256 * 1024;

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
  Core(runtime::Executor e, tcp::acceptor a, Handler h, ServerOptions o, std::string addr, std::uint16_t p)
      : ex(std::move(e)), acceptor(std::move(a)), handler(std::move(h)), options(o), address(std::move(addr)),
        port(p) {}

  runtime::Executor ex;
  tcp::acceptor acceptor;  // used on serve()'s strand only
  Handler handler;
  ServerOptions options;
  std::string address;
  std::uint16_t port;

  runtime::CancelToken stop_requested;
  runtime::CancelToken drained;  // draining, and no connection left
  runtime::CancelToken closed;   // serve() has returned
  std::atomic<bool> draining{false};

  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;

  void add(std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    connections.push_back(std::move(conn));
  }

  void remove(const std::shared_ptr<Connection>& conn) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      connections.remove(conn);
      last = connections.empty() && draining.load();
    }
    if (last) drained.cancel();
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

template <class Body>
void fill_head(http::response<Body>& m, const Response& r, unsigned version, bool keep) {
  m.result(r.status);
  m.version(version);
  for (const auto& [name, value] : r.headers.fields()) {
    if (iequals(name, "content-length") || iequals(name, "connection")) continue;
    m.insert(name, value);
  }
  if (!r.headers.contains("date")) {
    m.set(http::field::date,
          format_http_date(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())));
  }
  m.keep_alive(keep);
}

// Header first, then the file in chunks read on the blocking pool.
runtime::Task<bool> write_file_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep) {
  const FileBody file = *res.file;
  utils::os::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    auto failed = Response::text(500, "Internal Server Error", "text/plain; charset=utf-8");
    http::response<http::string_body> m;
    fill_head(m, failed, version, keep);
    m.body() = failed.body;
    m.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, m, kTuple);
    co_return !ec;
  }
  http::response<http::empty_body> m;
  fill_head(m, res, version, keep);
  m.content_length(file.length);
  http::response_serializer<http::empty_body> sr{m};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  if (hec) co_return false;
  std::uint64_t offset = file.offset;
  std::uint64_t remaining = file.length;
  const int raw_fd = fd.get();
  while (remaining > 0) {
    const std::uint64_t want = std::min(remaining, kFileChunk);
    auto read = [raw_fd, offset, want] {
      std::string buf(static_cast<std::size_t>(want), '\0');
      const ssize_t got = ::pread(raw_fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      return buf;
    };
    std::string chunk = co_await runtime::run_blocking(read);
    // A file cut short after the length was announced: the client sees the
    // connection end early, never a wrong length.
    if (chunk.empty()) co_return false;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
    if (wec) co_return false;
    offset += chunk.size();
    remaining -= chunk.size();
  }
  co_return true;
}

runtime::Task<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep,
                                   bool head) {
  if (head || no_body_status(res.status)) {
    http::response<http::empty_body> m;
    fill_head(m, res, version, keep);
    if (!no_body_status(res.status)) m.content_length(res.body_size());
    auto [ec, n] = co_await http::async_write(stream, m, kTuple);
    co_return !ec;
  }
  if (res.file) co_return co_await write_file_response(stream, std::move(res), version, keep);
  http::response<http::string_body> m;
  fill_head(m, res, version, keep);
  m.body() = std::move(res.body);
  m.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, m, kTuple);
  co_return !ec;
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

runtime::Task<void> run_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> conn) {
  RemoveOnExit guard{core, conn};
  try {
    beast::flat_buffer buffer;
    for (;;) {
      if (core->draining.load()) break;
      conn->idle = true;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(core->options.header_limit));
      parser.body_limit(core->options.body_limit);
      conn->stream.expires_after(core->options.idle_timeout);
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
          auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
          ec = bec;
          over_limit = ec == http::error::body_limit;
        }
      }
      if (ec && !over_limit) {
        if (auto answer = read_failure_answer(ec)) {
          conn->stream.expires_after(core->options.write_timeout);
          co_await write_response(conn->stream, std::move(*answer), 11, false, false);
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
      const bool written = co_await write_response(conn->stream, std::move(response), version, keep, head);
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

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

runtime::Task<IoResult> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    // Checked right before each accept on this strand: a cancellation that
    // came between two accepts has no operation to reach.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return IoResult{};
    // Each connection on a strand of its own over the io_context, never
    // nested inside the strand of the task that serves.
    tcp::socket peer(runtime::detail::new_strand(core->ex));
    auto [ec] = co_await core->acceptor.async_accept(peer, kTuple);
    if (ec == asio::error::operation_aborted) co_return IoResult{};
    if (ec) {
      if (!transient_accept_error(ec)) co_return error::unexpected(io_error(ec));
      log::warn(kServerTarget, "Accepting a connection on {} failed: {}", core->address, io_error(ec).to_string());
      // Out of descriptors or memory: give the connections time to end.
      if (ec.value() != ECONNABORTED && ec.value() != EINTR) co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    boost::system::error_code ignored;
    peer.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(peer));
    core->add(conn);
    auto ex = conn->stream.get_executor();
    asio::co_spawn(ex, run_connection(core, std::move(conn)), asio::detached);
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
  auto core = std::make_shared<Core>(ex, std::move(acceptor), router.handler(), options, endpoint_text(local),
                                     local.port());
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
