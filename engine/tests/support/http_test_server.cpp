#include "support/http_test_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace brindle::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// I/O errors come back as values: a client that went away ends its session
// quietly instead of throwing out of a detached coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kNoThrow);
}

bool status_allows_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string head_text(const HttpReply& reply, std::uint64_t body_size) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (status_allows_body(reply.status)) {
    head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(body_size));
  }
  head += "\r\n";
  return head;
}

}  // namespace

HttpReply HttpReply::text(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::redirect(std::string location, unsigned status) {
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

char generated_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

struct HttpTestServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, HttpReply, std::less<>> replies;
  std::map<std::string, std::deque<HttpReply>, std::less<>> sequences;
  std::vector<RecordedRequest> log;

  HttpReply reply_for(const http::request<http::string_body>& request) {
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::lock_guard lock(mutex);
    log.push_back(std::move(recorded));
    if (auto queued = sequences.find(request.target()); queued != sequences.end() && !queued->second.empty()) {
      HttpReply next = queued->second.front();
      if (queued->second.size() > 1) queued->second.pop_front();
      return next;
    }
    auto it = replies.find(request.target());
    if (it == replies.end()) return HttpReply::text(404, "");
    return it->second;
  }

  // accept4 rather than Asio's accept(2), and the listener opened with the
  // flag too: the programs a test starts (and their children, a desktop
  // application's web processes) must not keep the server's port.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors, say: the server goes on once some are back.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          co_await pause(std::chrono::milliseconds(10));
          if (!acceptor.is_open()) co_return;
          continue;
        }
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (ec || !acceptor.is_open()) co_return;
        continue;
      }
      tcp::socket socket(io);
      boost::system::error_code ec;
      if (socket.assign(tcp::v4(), fd, ec); ec) {
        ::close(fd);
        continue;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_error, read_size] = co_await http::async_read(socket, buffer, request, kNoThrow);
      if (read_error) co_return;
      const HttpReply reply = reply_for(request);

      co_await pause(reply.head_delay);
      if (reply.raw) {
        co_await asio::async_write(socket, asio::buffer(*reply.raw), kNoThrow);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      const bool with_body = status_allows_body(reply.status);
      const std::uint64_t body_size = reply.generated_size > 0 ? reply.generated_size : reply.body.size();
      const std::string head = head_text(reply, body_size);
      if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow); e) co_return;

      co_await pause(reply.body_delay);
      if (with_body && reply.generated_size > 0) {
        std::string chunk;
        for (std::uint64_t offset = 0; offset < reply.generated_size;) {
          const std::uint64_t n = std::min<std::uint64_t>(64 * 1024, reply.generated_size - offset);
          chunk.resize(static_cast<std::size_t>(n));
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = generated_byte(offset + i);
          if (auto [e, w] = co_await asio::async_write(socket, asio::buffer(chunk), kNoThrow); e) co_return;
          offset += n;
        }
      } else if (with_body && !reply.body.empty()) {
        if (auto [e, n] = co_await asio::async_write(socket, asio::buffer(reply.body), kNoThrow); e) co_return;
      }
      const bool cut_short = reply.content_length && *reply.content_length > body_size;
      if (cut_short || !request.keep_alive()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }
};

HttpTestServer::HttpTestServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  impl_->acceptor.assign(endpoint.protocol(), fd);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping the context abandons sessions mid-delay; their coroutine
  // frames (and sockets) go with the context.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, target);
}

void HttpTestServer::set(std::string target, HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.insert_or_assign(std::move(target), std::move(reply));
}

void HttpTestServer::set_sequence(std::string target, std::vector<HttpReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->sequences.insert_or_assign(std::move(target), std::deque<HttpReply>(replies.begin(), replies.end()));
}

std::string HttpTestServer::redirect_chain(std::string_view prefix, int hops, std::string final_target) {
  if (hops <= 0) return final_target;
  for (int i = 1; i <= hops; ++i) {
    std::string next = i == hops ? final_target : fmt::format("{}/{}", prefix, i + 1);
    set(fmt::format("{}/{}", prefix, i), HttpReply::redirect(std::move(next)));
  }
  return fmt::format("{}/1", prefix);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t HttpTestServer::request_count(std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.target == target ? 1 : 0;
  return n;
}

std::uint16_t closed_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace brindle::testing
