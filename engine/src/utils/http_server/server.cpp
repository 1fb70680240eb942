// The only file of the server layer that sees Asio's sockets and Beast.
#include "utils/http_server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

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

constexpr runtime::Clock::time_point kNever = runtime::Clock::time_point::max();

runtime::Clock::time_point after(runtime::Clock::duration d) { return runtime::Clock::now() + d; }

// A peer's address without its port: what the share per address counts.
using PeerAddress = std::pair<os::Family, std::array<std::uint8_t, 16>>;

PeerAddress peer_address(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // Reset already: it ends at its first read, counted with no address.
  if (ec) return {};
  const auto ends = os_endpoint(peer);
  return {ends.family, ends.address};
}

struct Connection;
void set_deadline(const std::shared_ptr<Connection>& conn, runtime::Clock::time_point at, bool cancels_handling);

// Everything of a connection is touched on its strand only.
struct Connection final : HandlingLimit, std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, runtime::Clock::duration check, PeerAddress from)
      : socket(std::move(s)), timer(socket.get_executor()), recheck(check), peer(from) {}

  void begin(std::chrono::steady_clock::duration limit) override {
    if (handling) set_deadline(shared_from_this(), after(limit), true);
  }
  bool end() override {
    if (deadline_cancels) {
      deadline = kNever;
      deadline_cancels = false;
    }
    return std::exchange(limit_passed, false);
  }

  tcp::socket socket;
  // The connection's one deadline, moved by each step (head, body, handling,
  // answer, wait for the next request). The timer wakes at the deadline or
  // `recheck` from its last wake, whichever comes first, and waits again for
  // the deadline of that moment: since no step sets a deadline sooner than
  // `recheck` from now, a request only moves a time point, never the timer.
  asio::steady_timer timer;
  const runtime::Clock::duration recheck;
  const PeerAddress peer;
  runtime::Clock::time_point deadline = kNever;
  // At the deadline the handling is cancelled (a HandlingLimit) rather than
  // the connection closed.
  bool deadline_cancels = false;
  runtime::Clock::time_point armed = kNever;  // what the timer waits for; kNever: no wait
  bool ended = false;
  // Waiting for a request: a shutdown, or a newer connection from its
  // address beyond the share, may close it. Read by the accept loop too.
  std::atomic<bool> idle{true};
  // Made room for a newer connection from its address: ends after the
  // response in flight, if any.
  std::atomic<bool> displaced{false};
  // The handler runs; a limit it began has passed; the coroutine carries
  // the cancellation that this emitted.
  bool handling = false;
  bool limit_passed = false;
  bool cancelled = false;
  asio::cancellation_signal cancel;
  // Kept across the connection's requests, with their capacity.
  beast::flat_buffer input;
  std::string head;
};

void on_deadline(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec);

void wait_for_deadline(const std::shared_ptr<Connection>& conn) {
  // Replaces a wait for a later time (its handler sees operation_aborted).
  conn->timer.expires_at(conn->armed);
  conn->timer.async_wait([conn](const boost::system::error_code& ec) { on_deadline(conn, ec); });
}

void on_deadline(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || conn->ended) return;
  const auto now = runtime::Clock::now();
  if (conn->deadline <= now) {
    if (!conn->deadline_cancels) {
      conn->armed = kNever;
      // Whatever waits on the socket ends at once, as a timed-out stream's would.
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      return;
    }
    conn->deadline = kNever;
    conn->deadline_cancels = false;
    if (conn->handling) {
      conn->limit_passed = true;
      conn->cancelled = true;
      conn->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  conn->armed = std::min(conn->deadline, now + conn->recheck);
  wait_for_deadline(conn);
}

void set_deadline(const std::shared_ptr<Connection>& conn, runtime::Clock::time_point at, bool cancels_handling) {
  conn->deadline = at;
  conn->deadline_cancels = cancels_handling;
  if (at >= conn->armed) return;
  conn->armed = at;
  wait_for_deadline(conn);
}

void set_deadline(const std::shared_ptr<Connection>& conn, runtime::Clock::time_point at) {
  set_deadline(conn, at, false);
}

void end_deadline(Connection& conn) {
  conn.ended = true;
  conn.timer.cancel();
}

// Beast's request parser (its grammar, limits and errors) reading straight
// into a Request, with no message of its own to copy it from.
class RequestReader final : public http::basic_parser<true> {
 public:
  explicit RequestReader(const ServerOptions& options) {
    header_limit(static_cast<std::uint32_t>(options.header_limit));
    body_limit(options.body_limit);
  }

  Request& request() { return request_; }

 private:
  // Room for the fields that clients usually send, so that adding them
  // does not grow the list several times.
  static constexpr std::size_t kUsualFields = 8;

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request_ = Request::from_target(std::string(method), std::string(target));
    request_.version = static_cast<unsigned>(version);
    request_.headers.reserve(kUsualFields);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    request_.headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    // The parser has held the length to the body limit already.
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    request_.body.append(body.data(), body.size());
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  Request request_;
};

// As a message's keep_alive() reads it: the first Connection field.
bool wants_keep_alive(const Request& request) {
  const auto connection = request.headers.get("connection");
  if (request.version < 11) return connection && http::token_list(*connection).exists("keep-alive");
  return !connection || !http::token_list(*connection).exists("close");
}

bool no_body_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

struct Server::Core {
  Core(runtime::Executor e, tcp::acceptor a, tcp kind, Handler h, ServerOptions o, std::size_t cap,
       std::size_t share, std::string addr, std::uint16_t p)
      : ex(std::move(e)), acceptor(std::move(a)), protocol(kind), handler(std::move(h)), options(std::move(o)),
        recheck(std::min({options.header_timeout, options.idle_timeout, options.write_timeout})),
        max_connections(cap), per_address(share), slots(cap), address(std::move(addr)), port(p) {}

  runtime::Executor ex;
  tcp::acceptor acceptor;  // used on serve()'s strand only
  const tcp protocol;
  Handler handler;
  ServerOptions options;
  // How often a connection's timer wakes at most: the shortest of its
  // timeouts, so that no step sets a deadline sooner than the timer waits.
  const runtime::Clock::duration recheck;
  const std::size_t max_connections;
  const std::size_t per_address;
  // One permit for each connection, held until it has closed.
  runtime::AsyncSemaphore slots;
  std::string address;
  std::uint16_t port;

  runtime::CancelToken stop_requested;
  runtime::CancelToken drained;  // draining, and no connection left
  runtime::CancelToken closed;   // serve() has returned
  std::atomic<bool> draining{false};

  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
  // Each address's connections but those displaced.
  std::map<PeerAddress, std::size_t> held_by;
  // Cancelled, and replaced, each time a connection has closed.
  runtime::CancelToken closing;

  struct Admitted {
    std::size_t in_use;  // connections with this one
    bool displaced;      // an older one of its address makes room
  };
  // Nothing when its address holds its share already and none of those
  // waits for a request: the connection is not to be served.
  std::optional<Admitted> add(std::shared_ptr<Connection> conn) {
    std::shared_ptr<Connection> displaced;
    std::size_t in_use = 0;
    {
      std::lock_guard lock(mutex);
      auto& held = held_by[conn->peer];
      if (held >= per_address) {
        for (const auto& other : connections) {
          if (other->peer == conn->peer && other->idle.load() && !other->displaced.load()) {
            displaced = other;
            break;
          }
        }
        if (!displaced) return std::nullopt;
        displaced->displaced.store(true);
        --held;
      }
      ++held;
      connections.push_back(std::move(conn));
      in_use = connections.size();
    }
    // Closed on its own strand, as a drain does; one that has begun a
    // request meanwhile ends after its response.
    if (displaced) {
      asio::post(displaced->socket.get_executor(), [displaced] {
        boost::system::error_code ignored;
        if (displaced->idle.load()) displaced->socket.close(ignored);
      });
    }
    return Admitted{in_use, displaced != nullptr};
  }

  void remove(const std::shared_ptr<Connection>& conn) {
    bool last = false;
    runtime::CancelToken closed;
    {
      std::lock_guard lock(mutex);
      connections.remove(conn);
      if (!conn->displaced.load()) {
        const auto held = held_by.find(conn->peer);
        if (held != held_by.end() && --held->second == 0) held_by.erase(held);
      }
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
        asio::post(conn->socket.get_executor(), [conn] {
          boost::system::error_code ignored;
          if (conn->idle) conn->socket.close(ignored);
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

Response failed_handler_answer() { return Response::text(500, "Internal Server Error", "text/plain; charset=utf-8"); }

// "HTTP/1.1 200 OK\r\n", appended to `head`. Written each time: a table of
// every status stayed resident for the life of a daemon that answers a few.
void append_status_line(std::string& head, unsigned status, unsigned version) {
  if (status < 100 || status >= 600) status = 500;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  const char digits[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ")
      .append(digits, sizeof digits)
      .append(" ")
      .append(reason.data(), reason.size())
      .append("\r\n");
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
// which are the server's (in the order the answers have always had), into
// the connection's own buffer.
void response_head(std::string& head, const Response& r, unsigned version, bool keep,
                   std::optional<std::uint64_t> length) {
  head.clear();
  append_status_line(head, r.status, version);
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
}

// The connection's head buffer, then `body`: at once when the socket buffer
// takes them (no wait, no completion to schedule), the rest once it has room.
runtime::Task<boost::system::error_code> write_head_and(Connection& conn, std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(conn.head), asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  const std::size_t sent = conn.socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  const std::size_t done = ec ? 0 : sent;
  if (done == conn.head.size() + body.size()) co_return boost::system::error_code{};
  std::array<asio::const_buffer, 2> rest = buffers;
  if (done < conn.head.size()) {
    rest[0] += done;
  } else {
    rest[0] = asio::const_buffer();
    rest[1] += done - conn.head.size();
  }
  auto [wec, n] = co_await asio::async_write(conn.socket, rest, kTuple);
  co_return wec;
}

runtime::Task<boost::system::error_code> until_writable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  co_return ec;
}

// The file straight from the page cache to the socket (sendfile), waiting
// for room in the socket buffer in between; the connection's deadline
// bounds the waits.
runtime::Task<bool> send_file_range(tcp::socket& socket, int file_fd, std::uint64_t offset, std::uint64_t length) {
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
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
    if (co_await until_writable(socket)) co_return false;
  }
  co_return true;
}

runtime::Task<bool> write_file_response(Connection& conn, Response res, unsigned version, bool keep) {
  const FileBody file = *res.file;
  std::shared_ptr<const utils::os::UniqueFd> fd = file.fd;
  if (!fd || !*fd) fd = std::make_shared<const utils::os::UniqueFd>(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) {
    auto failed = Response::text(500, "Internal Server Error", "text/plain; charset=utf-8");
    response_head(conn.head, failed, version, keep, failed.body.size());
    co_return !co_await write_head_and(conn, failed.body);
  }
  response_head(conn.head, res, version, keep, file.length);
  if (co_await write_head_and(conn, {})) co_return false;
  co_return co_await send_file_range(conn.socket, fd->get(), file.offset, file.length);
}

runtime::Task<bool> write_response(Connection& conn, Response res, unsigned version, bool keep, bool head) {
  if (head || no_body_status(res.status)) {
    const auto length = no_body_status(res.status) ? std::nullopt : std::optional<std::uint64_t>(res.body_size());
    response_head(conn.head, res, version, keep, length);
    co_return !co_await write_head_and(conn, {});
  }
  if (res.file) co_return co_await write_file_response(conn, std::move(res), version, keep);
  const std::string_view body = res.body_bytes();
  response_head(conn.head, res, version, keep, body.size());
  co_return !co_await write_head_and(conn, body);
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
runtime::Task<void> discard_unread_body(std::shared_ptr<Connection> conn) {
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(conn, after(std::chrono::seconds(2)));
  std::array<char, 64 * 1024> sink{};
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

// Parses what the connection's input holds and reads more while the parser
// needs it, as Beast's read does: until the head is done, or with `whole`
// the whole request. `wait_limit`, when given, becomes the deadline before
// the first wait for more bytes.
runtime::Task<boost::system::error_code> read_request(std::shared_ptr<Connection> conn, RequestReader& reader,
                                                      bool whole,
                                                      std::optional<std::chrono::seconds> wait_limit) {
  reader.eager(whole);
  beast::flat_buffer& input = conn->input;
  for (;;) {
    if (whole ? reader.is_done() : reader.is_header_done()) co_return boost::system::error_code{};
    if (input.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = reader.put(input.data(), ec);
      input.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    if (wait_limit) set_deadline(conn, after(*std::exchange(wait_limit, std::nullopt)));
    auto [ec, n] = co_await conn->socket.async_read_some(input.prepare(beast::read_size(input, 65536)), kTuple);
    input.commit(n);
    if (ec == asio::error::eof) {
      if (!reader.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code eof_ec;
      reader.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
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
  const ServerOptions& options = core->options;
  try {
    boost::system::error_code ignored;
    // Writes are tried at once and wait only for what the socket buffer
    // does not take.
    conn->socket.non_blocking(true, ignored);
    // A new connection's head is due within header_timeout of its accept.
    set_deadline(conn, after(options.header_timeout));
    if (options.screen) {
      // A connection whose ends cannot be read any more is gone already.
      const auto ends = connection_ends(conn->socket);
      auto refusal = ends ? options.screen(*ends) : std::nullopt;
      if (!ends || refusal) {
        set_deadline(conn, after(options.write_timeout));
        if (refusal && co_await write_response(*conn, std::move(*refusal), 11, false, false)) {
          co_await discard_unread_body(conn);
        }
        conn->socket.close(ignored);
        end_deadline(*conn);
        co_return;
      }
    }
    bool first = true;
    for (;;) {
      if (core->draining.load() || conn->displaced.load()) break;
      conn->idle = true;
      RequestReader reader(options);
      // A kept-alive connection may wait idle_timeout for its next request;
      // once it has begun one, the rest of its head must come within
      // header_timeout.
      std::optional<std::chrono::seconds> head_limit;
      if (!std::exchange(first, false)) {
        if (conn->input.size() == 0) {
          set_deadline(conn, after(options.idle_timeout));
          auto [wec, wn] = co_await conn->socket.async_read_some(conn->input.prepare(kFirstRead), kTuple);
          conn->input.commit(wn);
          if (wec) break;
        } else {
          // Pipelined: the next request is here already. The worker's other
          // connections go first.
          co_await asio::post(conn->socket.get_executor(), asio::use_awaitable);
        }
        head_limit = options.header_timeout;
      }
      boost::system::error_code ec = co_await read_request(conn, reader, false, head_limit);
      conn->idle = false;
      // A declared length over the limit fails here already; nothing of the
      // body is read then.
      bool over_limit = ec == http::error::body_limit;
      if (!ec && !reader.is_done()) {
        // Clients that ask first (curl does for bodies over 1 KB) would
        // otherwise wait a second before sending the body.
        if (iequals(reader.request().headers.get("expect").value_or(""), "100-continue")) {
          conn->head.clear();
          append_status_line(conn->head, 100, reader.request().version);
          conn->head.append("\r\n");
          ec = co_await write_head_and(*conn, {});
        }
        if (!ec) {
          set_deadline(conn, after(options.idle_timeout));
          ec = co_await read_request(conn, reader, true, std::nullopt);
          over_limit = ec == http::error::body_limit;
        }
      }
      if (ec && !over_limit) {
        if (auto answer = read_failure_answer(ec)) {
          set_deadline(conn, after(options.write_timeout));
          co_await write_response(*conn, std::move(*answer), 11, false, false);
        }
        break;
      }
      Request request = std::move(reader.request());
      const unsigned version = request.version;
      // The rest of an over-limit body is never read, so the connection
      // cannot carry another request.
      const bool keep_alive_asked = wants_keep_alive(request) && !over_limit;
      if (over_limit) request.body.clear();
      request.body_over_limit = over_limit;
      const bool head = request.method == "HEAD";
      set_deadline(conn, kNever);
      request.limit = std::shared_ptr<HandlingLimit>(conn, conn.get());
      conn->handling = true;
      std::optional<Response> handled;
      try {
        handled = co_await core->handler(std::move(request));
      } catch (const std::exception& e) {
        log::error(kServerTarget, "Request handler failed: {}", e.what());
      }
      Response response = handled ? std::move(*handled) : failed_handler_answer();
      conn->handling = false;
      conn->limit_passed = false;
      // The answer must still be written: a cancellation that the handling
      // left behind would fail every later wait.
      if (std::exchange(conn->cancelled, false)) co_await asio::this_coro::reset_cancellation_state();
      const bool keep = keep_alive_asked && !core->draining.load() && !conn->displaced.load();
      set_deadline(conn, after(options.write_timeout));
      const bool written = co_await write_response(*conn, std::move(response), version, keep, head);
      if (written && over_limit) co_await discard_unread_body(conn);
      if (!written || !keep) break;
    }
  } catch (const std::exception& e) {
    log::warn(kServerTarget, "Connection ended with an error: {}", e.what());
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
  end_deadline(*conn);
}

// The completion of a connection's coroutine. The coroutine's cancellation
// state lives in the connection's signal and is still read by co_spawn's
// last steps after this runs: the connection goes in a posted function,
// once they are over.
struct ConnectionDone {
  std::shared_ptr<Connection> conn;
  void operator()(std::exception_ptr) {
    auto ex = conn->socket.get_executor();
    asio::post(ex, [last = std::move(conn)] {});
  }
};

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

// Connections of one address beyond its share: logged once, and again only
// after kEpisodeQuiet without any.
class ShareEpisode {
 public:
  bool displaced() {
    const auto now = runtime::Clock::now();
    const bool begins = !last_ || now - *last_ >= kEpisodeQuiet;
    last_ = now;
    return begins;
  }

 private:
  std::optional<runtime::Clock::time_point> last_;
};

std::string peer_text(const PeerAddress& peer) {
  if (peer.first == os::Family::Ipv6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(peer.second.begin(), peer.second.end(), bytes.begin());
    return asio::ip::address_v6(bytes).to_string();
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy_n(peer.second.begin(), bytes.size(), bytes.begin());
  return asio::ip::address_v4(bytes).to_string();
}

runtime::Task<void> until_closing_or(runtime::CancelToken closing, runtime::Clock::duration limit) {
  co_await runtime::select(closing.wait(), runtime::sleep_for(limit));
}

runtime::Task<IoResult> accept_loop(std::shared_ptr<Core> core) {
  AcceptEpisode episode;
  ShareEpisode share_episode;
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
    // accept4 rather than Asio's accept(2): the descriptor is close-on-exec
    // from its creation, so a fork elsewhere in the process never copies it.
    int fd = -1;
    boost::system::error_code ec;
    for (;;) {
      fd = ::accept4(core->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        ec = boost::system::error_code(err, boost::system::system_category());
        break;
      }
      auto [waited] = co_await core->acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (waited) {
        ec = waited;
        break;
      }
    }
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
    // Each connection on a strand of its own over the io_context, never
    // nested inside the strand of the task that serves.
    tcp::socket peer(runtime::detail::new_strand(core->ex));
    boost::system::error_code ignored;
    if (peer.assign(core->protocol, fd, ignored); ignored) {
      ::close(fd);
      continue;
    }
    peer.set_option(tcp::no_delay(true), ignored);
    const PeerAddress from = peer_address(peer);
    auto conn = std::make_shared<Connection>(std::move(peer), core->recheck, from);
    const auto admitted = core->add(conn);
    if (!admitted || admitted->displaced) {
      if (share_episode.displaced()) {
        log::warn(kServerTarget, "{}", at_address_share(core->address, peer_text(from), core->per_address));
      }
    }
    if (!admitted) {
      conn->socket.close(ignored);
      continue;
    }
    const std::size_t in_use = admitted->in_use;
    auto ex = conn->socket.get_executor();
    // The connection's own signal cancels the handling at a limit it set.
    auto done = asio::bind_cancellation_slot(conn->cancel.slot(), ConnectionDone{conn});
    asio::co_spawn(ex, run_connection(core, std::move(conn), std::move(*slot)), std::move(done));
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

std::string at_address_share(std::string_view address, std::string_view peer, std::size_t share) {
  return fmt::format(
      "Connections from {} on {} reached the limit of {} for one address; each new one takes the place of its oldest "
      "waiting one",
      peer, address, share);
}

std::size_t address_share(std::size_t cap) {
  if (cap <= 1) return 1;
  return cap - std::max<std::size_t>(1, cap / kOtherPeersShare);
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
  // Asio opens its sockets without SOCK_CLOEXEC: opened here, the listener
  // has the flag from its creation. Non-blocking for accept4.
  const int fd = ::socket(wanted.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return error::unexpected(error::IoError::from_errno(errno));
  tcp::acceptor acceptor(ex);
  if (acceptor.assign(wanted.protocol(), fd, ec); ec) {
    ::close(fd);
    return error::unexpected(io_error(ec));
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return error::unexpected(io_error(ec));
  if (acceptor.bind(wanted, ec); ec) return error::unexpected(io_error(ec));
  if (acceptor.listen(options.backlog, ec); ec) return error::unexpected(io_error(ec));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return error::unexpected(io_error(ec));
  const auto limit = os::descriptor_limit();
  const std::size_t share = connection_share(limit ? limit->soft : kAssumedDescriptorLimit);
  const std::size_t cap = std::max<std::size_t>(1, options.max_connections.value_or(share));
  const std::size_t per_address =
      std::clamp<std::size_t>(options.max_connections_per_address.value_or(address_share(cap)), 1, cap);
  auto core = std::make_shared<Core>(ex, std::move(acceptor), wanted.protocol(), router.handler(), std::move(options),
                                     cap, per_address, endpoint_text(local), local.port());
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
