// The HTTP server layer's request handling: parsing, routing, middleware and
// the written responses, through the in-process entry (no socket).
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "targets.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/exchange.hpp"

namespace brindle::fuzz {
namespace {

using namespace utils::http_server;

runtime::Task<Response> echo(Request request) {
  co_return Response::text(200, request.method + " " + request.path + "?" + request.query + "\n" + request.body,
                           "text/plain; charset=utf-8");
}

Router make_router() {
  Router router;
  router.route("GET", "/", echo);
  router.route("POST", "/items", echo);
  router.route("GET", "/config.json", [](Request) -> runtime::Task<Response> {
    co_return Response::text(200, std::string(1024, 'x'), "application/json");
  });
  router.nest("/app", echo);
  router.fallback([](Request) -> runtime::Task<Response> { co_return Response::empty(404); });
  router.layer(compression_layer());
  return router;
}

}  // namespace

int http_request(const std::uint8_t* data, std::size_t size) {
  // On this thread: a hand-over to a runtime worker per input cost more than
  // the input itself. Nothing below needs the blocking pool.
  static boost::asio::io_context context;
  static const Router router = make_router();
  ServerOptions options;
  options.header_limit = 4096;
  options.body_limit = 64 * 1024;
  std::optional<std::string> answered;
  boost::asio::co_spawn(context, answer_bytes(router.handler(), std::string(as_text(data, size)), options),
                        [&answered](std::exception_ptr failure, std::string out) {
                          if (!failure) answered = std::move(out);
                        });
  context.run();
  context.restart();
  if (!answered) fail("the exchange did not finish");
  return 0;
}

}  // namespace brindle::fuzz
