// The server on real loopback sockets: keep-alive, HEAD, streamed files,
// errors, and the graceful shutdown that must free the port at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_server/server.hpp"

namespace brindle::utils::http_server {
namespace {

using namespace std::chrono_literals;
using IoResult = error::Expected<void, error::IoError>;

runtime::Task<Response> hello(Request) { co_return Response::text(200, "hello", "text/plain"); }

runtime::Task<Response> held(runtime::CancelToken entered, runtime::CancelToken release, Request) {
  entered.cancel();
  co_await release.wait();
  co_return Response::text(200, "late", "text/plain");
}

runtime::Task<Response> throws(Request) {
  throw std::runtime_error("boom");
  co_return Response::empty(200);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(Router router, ServerOptions options = {}) {
    auto bound = Server::bind(rt.executor(), "127.0.0.1", 0, std::move(router), options);
    ASSERT_TRUE(bound) << bound.error().to_string();
    server.emplace(std::move(bound).value());
    serving = rt.spawn(server->serve(stop.wait()));
  }

  // The outcome of serve(), once it has returned.
  IoResult finish() {
    auto joined = std::move(serving).wait();
    EXPECT_TRUE(joined) << joined.error().to_string();
    return joined ? *joined : IoResult{};
  }

  void TearDown() override {
    release.cancel();
    if (serving) {
      stop.cancel();
      (void)std::move(serving).wait();
    }
  }

  std::uint16_t port() const { return server->port(); }

  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::CancelToken stop;
  runtime::CancelToken release;
  std::optional<Server> server;
  runtime::TaskHandle<IoResult> serving;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.route("GET", "/a", hello);
  start(router);
  EXPECT_EQ(server->local_address(), "127.0.0.1:" + std::to_string(port()));
  testing::RawConnection conn(port());
  for (int i = 0; i < 3; ++i) {
    auto answer = conn.get("/a");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(answer->ends_with("\r\n\r\nhello"));
    EXPECT_NE(answer->find("Date: "), std::string::npos);
  }
  EXPECT_EQ(server->open_connections(), 1u);
  // HEAD: the length of the body without it. A stray body would show up
  // as garbage before the next answer on the same connection.
  ASSERT_TRUE(conn.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn.read_response(10s, /*bodyless=*/true);
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Length: 5\r\n"), std::string::npos);
  auto after = conn.get("/a");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with("HTTP/1.1 200 OK\r\n"));
}

runtime::Task<Response> part_of(std::filesystem::path file, Request) {
  Response r = Response::empty(200);
  r.file = FileBody{file, 3, 600000};
  co_return r;
}

TEST_F(ServerTest, FileBodyIsStreamedFromItsRange) {
  testing::TempDir tmp;
  std::string content;
  for (int i = 0; i < 700000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  testing::write_file(tmp / "big.bin", content);
  Router router;
  router.fallback([file = tmp / "big.bin"](Request r) { return part_of(file, std::move(r)); });
  start(router);
  auto answer = testing::http_request(testing::loopback_url(port(), "/"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-length"), "600000");
  EXPECT_EQ(answer.body, content.substr(3, 600000));
}

runtime::Task<Response> over_limit_flag(Request r) {
  co_return Response::text(200, fmt::format("over={} kept={}", r.body_over_limit, r.body.size()), "text/plain");
}

TEST_F(ServerTest, BadRequestsAndFailingHandlersGetAnAnswer) {
  Router router;
  router.route("GET", "/throws", throws);
  ServerOptions options;
  options.body_limit = 10;
  start(router, options);
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testing::RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(c.status_line + "\r\n")) << *answer;
  }
}

TEST_F(ServerTest, OverLimitBodyReachesTheHandlerMarkedAndClosesTheConnection) {
  Router router;
  router.route("POST", "/upload", over_limit_flag);
  ServerOptions options;
  options.body_limit = 10;
  start(router, options);
  struct Case {
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", "over=true kept=0"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
       "over=true kept=0"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", "over=false kept=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testing::RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + c.body)) << *answer;
    if (c.body.starts_with("over=true")) {
      EXPECT_TRUE(conn.closed_by_peer(5s));
    }
  }
}

runtime::Task<Response> body_size(Request r) {
  co_return Response::text(200, std::to_string(r.body.size()), "text/plain");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Router router;
  router.route("POST", "/upload", body_size);
  start(router);
  testing::RawConnection conn(port());
  ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto go_on = conn.read_response(10s, /*bodyless=*/true);
  ASSERT_TRUE(go_on);
  EXPECT_TRUE(go_on->starts_with("HTTP/1.1 100 Continue\r\n")) << *go_on;
  ASSERT_TRUE(conn.send("abc"));
  auto answer = conn.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(answer->ends_with("\r\n\r\n3"));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndTheListenerAtOnce) {
  Router router;
  router.route("GET", "/a", hello);
  start(router);
  testing::RawConnection idle(port());
  ASSERT_TRUE(idle.get("/a"));
  testing::RawConnection never_asked(port());
  ASSERT_TRUE(never_asked.connected());

  stop.cancel();
  EXPECT_TRUE(idle.closed_by_peer(10s));
  EXPECT_TRUE(never_asked.closed_by_peer(10s));
  EXPECT_TRUE(finish());
  EXPECT_FALSE(testing::RawConnection(port()).connected());
  EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(ServerTest, ShutdownLetsTheResponseInFlightFinish) {
  Router router;
  runtime::CancelToken entered;
  router.route("GET", "/slow",
               [entered, token = release](Request r) { return held(entered, token, std::move(r)); });
  router.route("GET", "/a", hello);
  start(router);
  testing::RawConnection busy(port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  testing::RawConnection idle(port());
  ASSERT_TRUE(idle.get("/a"));
  ASSERT_TRUE(rt.block_on(entered.wait()));

  server->shutdown();
  EXPECT_TRUE(idle.closed_by_peer(10s));
  EXPECT_FALSE(testing::RawConnection(port()).connected());
  auto not_yet = rt.block_on(server->wait_closed(100ms));
  ASSERT_TRUE(not_yet);
  EXPECT_FALSE(*not_yet);

  release.cancel();
  auto answer = busy.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer->ends_with("late"));
  EXPECT_TRUE(busy.closed_by_peer(10s));
  auto closed = rt.block_on(server->wait_closed(10s));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(finish());
}

TEST_F(ServerTest, BindReportsAPortInUse) {
  start(Router{});
  auto second = Server::bind(rt.executor(), "127.0.0.1", port(), Router{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::errc::address_in_use);
  auto bad = Server::bind(rt.executor(), "not-an-address", 0, Router{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid address 'not-an-address'");
}

}  // namespace
}  // namespace brindle::utils::http_server
