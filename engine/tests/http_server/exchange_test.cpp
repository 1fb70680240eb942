// The in-process exchange the fuzzer drives: one connection's bytes in, the
// answers out, with the server's limits and failure answers.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "utils/http_server/exchange.hpp"

namespace brindle::utils::http_server {
namespace {

runtime::Task<Response> echo_method_path_body(Request request) {
  co_return Response::text(200, request.method + " " + request.path + " " + request.body, "text/plain");
}

TEST(ExchangeTest, AnswersAsTheConnectionWould) {
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  Router router;
  router.route("GET", "/", echo_method_path_body).route("POST", "/items", echo_method_path_body);
  ServerOptions options;
  options.body_limit = 8;
  options.header_limit = 256;
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // Keep-alive requests answered in order; HEAD without its body.
      {"GET / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 6\r\n\r\nGET / "
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 7\r\n\r\n"},
      // HTTP/1.0 closes after its answer: what follows is never read.
      {"POST /items HTTP/1.0\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 14\r\n\r\nPOST /items ok"},
      {"POST /items HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 17\r\n\r\nPayload Too Large"},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 31\r\n\r\nRequest Header Fields Too Large"},
      {"GET\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 11\r\n\r\nBad Request"},
      // Cut short: no answer, as a closed connection gets none.
      {"GET / HTTP/1.1\r\nHost: x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto out = rt.block_on(answer_bytes(router.handler(), c.input, options));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, c.expected) << c.input;
  }
}

}  // namespace
}  // namespace brindle::utils::http_server
