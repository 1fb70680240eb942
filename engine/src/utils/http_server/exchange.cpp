/*
 * Plays one HTTP connection from a string to a string. answer_bytes parses a request off the front
 * of the input, turns it into a Request, awaits the handler through call, and appends the
 * serialized response before it looks at the bytes that remain. The loop ends when the input is
 * used up, a request does not ask to keep the connection, or parsing fails; read_failure_answer
 * then decides whether a last error response is written.
 */
#include "utils/http_server/exchange.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils::http_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The reading and writing below follows run_connection in server.cpp, with
// a string in place of the socket.

Response plain(unsigned status, std::string text) {
  return Response::text(status, std::move(text), "text/plain; charset=utf-8");
}

std::optional<Response> read_failure_answer(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return plain(413, "Payload Too Large");
  if (ec == http::error::header_limit) return plain(431, "Request Header Fields Too Large");
  // The two limit errors belong to this same category, so they must be tested first or they would
  // become 400. The excluded codes mean the input ended early, which gets no answer.
  if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message && ec != http::error::need_more) {
    return plain(400, "Bad Request");
  }
  return std::nullopt;
}

bool no_body_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string file_bytes(const FileBody& file) {
  utils::os::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out(static_cast<std::size_t>(file.length), '\0');
  const ssize_t got = ::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(file.offset));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::string serialize(Response res, unsigned version, bool keep, bool head) {
  http::response<http::string_body> m;
  m.result(res.status);
  m.version(version);
  for (const auto& [name, value] : res.headers.fields()) {
    // Both fields are written from keep and the body size below; a handler's own values could
    // contradict them.
    if (iequals(name, "content-length") || iequals(name, "connection")) continue;
    m.insert(name, value);
  }
  m.keep_alive(keep);
  if (!no_body_status(res.status)) {
    // Measured before the next line may move res.body away. A HEAD response still announces this
    // length though its body is left out.
    const std::uint64_t size = res.body_size();
    if (!head) m.body() = res.file ? file_bytes(*res.file) : std::move(res.body);
    m.content_length(size);
  }
  std::ostringstream out;
  if (head || no_body_status(res.status)) {
    out << m.base();
  } else {
    out << m;
  }
  return std::move(out).str();
}

runtime::Task<Response> call(const Handler& handler, Request request) {
  try {
    // request lives in this coroutine's frame, so the rvalue reference given to the handler stays
    // valid until it finishes.
    co_return co_await handler(std::move(request));
  } catch (const std::exception&) {
  }
  co_return plain(500, "Internal Server Error");
}

}  // namespace

runtime::Task<std::string> answer_bytes(Handler handler, std::string input, ServerOptions options) {
  std::string out;
  // A view into input, which the coroutine frame owns, so it holds across the co_await below.
  std::string_view rest = input;
  // A connection that sends nothing more gets nothing more.
  while (!rest.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    // Without eager, put would stop after the header and leave the body unparsed.
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      // need_more after some progress only means that put stopped between parts of the message; it
      // is cleared and parsing goes on with the remaining bytes.
      if (ec == http::error::need_more && used > 0 && !rest.empty()) {
        ec = {};
        continue;
      }
      if (ec == http::error::need_more && rest.empty()) parser.put_eof(ec);
      if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) ec = http::error::partial_message;
    if (ec) {
      // After a parse error the start of the next request is unknown, so the answer closes the
      // connection and the rest of the input is dropped.
      if (auto answer = read_failure_answer(ec)) out += serialize(std::move(*answer), 11, false, false);
      co_return out;
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool keep = msg.keep_alive();
    Request request = Request::from_target(std::string(msg.method_string()), std::string(msg.target()));
    for (const auto& f : msg) request.headers.add(std::string(f.name_string()), std::string(f.value()));
    request.body = std::move(msg.body());
    // Noted now because request is moved into call on the next line.
    const bool head = request.method == "HEAD";
    Response response = co_await call(handler, std::move(request));
    out += serialize(std::move(response), version, keep, head);
    if (!keep) break;
  }
  co_return out;
}

}  // namespace brindle::utils::http_server
