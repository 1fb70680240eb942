// The HTTP server layer's request handling: parsing, routing, middleware and
// the written responses, through the in-process entry (no socket).
#include "runtime/runtime.hpp"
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
    co_return Response::text(200, std::string(4096, 'x'), "application/json");
  });
  router.nest("/app", echo);
  router.fallback([](Request) -> runtime::Task<Response> { co_return Response::empty(404); });
  router.layer(compression_layer());
  return router;
}

}  // namespace

int http_request(const std::uint8_t* data, std::size_t size) {
  // Built once: a runtime per input would cost more than the input.
  static auto* rt = new runtime::Runtime(runtime::RuntimeOptions{1, 1});
  static const Router router = make_router();
  ServerOptions options;
  options.header_limit = 4096;
  options.body_limit = 64 * 1024;
  auto answered = rt->block_on(answer_bytes(router.handler(), std::string(as_text(data, size)), options));
  if (!answered) fail("the exchange did not finish: " + answered.error().to_string());
  return 0;
}

}  // namespace brindle::fuzz
