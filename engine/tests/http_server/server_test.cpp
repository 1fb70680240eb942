// The server on real loopback sockets: keep-alive, HEAD, streamed files,
// errors, and the graceful shutdown that must free the port at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/spare_descriptors.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_server/server.hpp"

namespace brindle::utils::http_server {
namespace {

using namespace std::chrono_literals;
using IoResult = error::Expected<void, error::IoError>;

runtime::Task<Response> hello(Request) { co_return Response::text(200, "hello", "text/plain"); }

runtime::Task<Response> counted_hello(std::shared_ptr<std::atomic<int>> count, Request) {
  ++*count;
  co_return Response::text(200, "hello", "text/plain");
}

// A request head cut off inside a header line, as a flood of idle clients sends it.
constexpr std::string_view kHalfHead = "GET / HTTP/1.1\r\nHost: x\r\nX-a: ";

using testing::eventually;

std::size_t count_of(const testing::LogCapture& logs, const std::string& message) {
  const auto all = logs.messages(kServerTarget);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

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
  r.file = FileBody{file, 3, 600000, nullptr};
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

runtime::Task<Response> whole_of(std::filesystem::path file, std::uint64_t length, Request) {
  Response r = Response::empty(200);
  r.file = FileBody{file, 0, length, nullptr};
  co_return r;
}

TEST_F(ServerTest, FileBodyOutlastsAFullSocketBufferAndEndsEarlyWhenCutShort) {
  testing::TempDir tmp;
  std::string content;
  for (int i = 0; content.size() < 16 * 1024 * 1024; ++i) content += std::to_string(i) + "\n";
  testing::write_file(tmp / "big.bin", content);
  testing::write_file(tmp / "short.bin", "only a few bytes");
  Router router;
  router.route("GET", "/big", [file = tmp / "big.bin", n = content.size()](Request r) {
    return whole_of(file, n, std::move(r));
  });
  router.route("GET", "/short", [file = tmp / "short.bin"](Request r) { return whole_of(file, 600000, std::move(r)); });
  start(router);

  // A reader that waits lets the socket buffer fill: the rest must follow
  // once it reads, in order and whole.
  testing::RawConnection slow(port());
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  auto answer = slow.read_response(30s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ends_with(content));
  EXPECT_EQ(answer->size() - answer->find("\r\n\r\n") - 4, content.size());

  // A file shorter than announced: the connection ends, never a wrong length.
  testing::RawConnection cut(port());
  ASSERT_TRUE(cut.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(cut.read_response(10s));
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

TEST(ConnectionShare, QuarterOfWhatTheReserveLeaves) {
  struct Case {
    std::uint64_t soft_limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {1024, 192},       // a desktop session's soft limit
      {2048, 448},
      {524288, 512},     // a raised limit: the fixed maximum
      {300, 11},
      {260, 8},          // hardly above the reserve: the minimum
      {64, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_share(c.soft_limit), c.cap) << c.soft_limit;
}

// A thousand clients that each sent half a request head held a descriptor
// each for a minute, until the engine had none left.
TEST_F(ServerTest, HalfSentHeadIsClosedAfterTheHeaderTimeout) {
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.header_timeout = 1s;
  start(router, options);
  testing::RawConnection half(port());
  ASSERT_TRUE(half.send(kHalfHead));
  testing::RawConnection silent(port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(half.closed_by_peer(20s));
  EXPECT_TRUE(silent.closed_by_peer(20s));

  // Between requests a kept-alive connection waits the idle timeout, not
  // the header timeout.
  testing::RawConnection kept(port());
  ASSERT_TRUE(kept.get("/a"));
  std::this_thread::sleep_for(1500ms);
  auto again = kept.get("/a");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("HTTP/1.1 200 OK\r\n"));
}

// The connection's timer wakes at its shortest timeout and waits on for a
// later deadline: a kept-alive connection outlives that wake and still
// closes once it has been idle for the idle timeout.
TEST_F(ServerTest, IdleConnectionClosesAfterTheIdleTimeoutNotAtTheTimersFirstWake) {
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.header_timeout = 1s;
  options.idle_timeout = 3s;
  start(router, options);
  testing::RawConnection kept(port());
  ASSERT_TRUE(kept.get("/a"));
  EXPECT_FALSE(kept.closed_by_peer(1500ms));
  EXPECT_TRUE(kept.closed_by_peer(20s));
}

// Between requests the connection waits the idle timeout; once the next
// request has begun, the rest of its head is due within the header timeout,
// counted from that request and not from the connection's accept.
TEST_F(ServerTest, NextRequestsHalfHeadIsClosedAfterTheHeaderTimeout) {
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.header_timeout = 1s;
  start(router, options);
  testing::RawConnection kept(port());
  ASSERT_TRUE(kept.get("/a"));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(kept.send(kHalfHead));
  EXPECT_TRUE(kept.closed_by_peer(20s));
}

// One deadline serves the whole connection: each request moves it, so a
// client that asks more often than the idle timeout is never cut off, however
// long it stays.
TEST_F(ServerTest, IdleTimeoutCountsFromEachRequestNotFromTheAccept) {
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.header_timeout = 1s;
  options.idle_timeout = 3s;
  start(router, options);
  testing::RawConnection kept(port());
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto answer = kept.get("/a");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(server->open_connections(), 1u);
}

runtime::Task<Response> huge(Request) { co_return Response::text(200, std::string(32 * 1024 * 1024, 'x'), "text/plain"); }

// A client that asks for a large answer and never reads it must not hold
// its descriptor past the write timeout.
TEST_F(ServerTest, ReaderThatStopsReadingIsClosedAfterTheWriteTimeout) {
  Router router;
  router.route("GET", "/huge", huge);
  ServerOptions options;
  options.write_timeout = 1s;
  start(router, options);
  testing::RawConnection stalled(port());
  ASSERT_TRUE(stalled.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

runtime::Task<Response> echo_request(Request r) {
  co_return Response::text(200, fmt::format("{} {}?{} [{}]", r.method, r.path, r.query, r.body), "text/plain");
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Requests sent back to back, however the stream is cut into segments, are
// each read whole from what the connection kept of the one before, and
// answered in the order they came.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderHoweverTheyArrive) {
  Router router;
  router.route("GET", "/echo", echo_request);
  router.route("POST", "/echo", echo_request);
  start(router);
  const std::string stream =
      "GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?2 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
      "HEAD /echo?3 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?4 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /echo?5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Answer {
    std::string body;
    bool bodyless;
  };
  const Answer expected[] = {
      {"GET /echo?1 []", false},
      {"POST /echo?2 [hello world]", false},
      {"", true},
      {"POST /echo?4 [abc]", false},
      {"GET /echo?5 []", false},
  };
  struct Case {
    const char* name;
    std::size_t segment;  // bytes per send; 0: the whole stream at once
  };
  const Case cases[] = {{"at once", 0}, {"in 7-byte pieces", 7}, {"in 50-byte pieces", 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(port());
    const std::size_t step = c.segment ? c.segment : stream.size();
    for (std::size_t at = 0; at < stream.size(); at += step) {
      ASSERT_TRUE(conn.send(stream.substr(at, step)));
    }
    for (const auto& e : expected) {
      auto answer = conn.read_response(10s, e.bodyless);
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
      EXPECT_EQ(body_of(*answer), e.body);
    }
    EXPECT_TRUE(conn.closed_by_peer(10s));
  }
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// However a connection ends, its coroutine must end and its socket close: a
// wait that no deadline bounds would hold both for good.
TEST_F(ServerTest, EveryWayAConnectionEndsReleasesItsDescriptor) {
  Router router;
  router.route("GET", "/a", hello);
  router.route("GET", "/throws", throws);
  ServerOptions options;
  options.header_timeout = 1s;
  options.idle_timeout = 2s;
  start(router, options);
  struct Case {
    const char* name;
    std::string sent;
    bool answered;
    bool client_closes;  // or waits for the server to close
  };
  const std::string ask = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"answered, then closed by the client", ask, true, true},
      {"Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, false},
      {"idle after an answer", ask, true, false},
      {"half a head", std::string(kHalfHead), false, false},
      {"nothing sent", "", false, false},
      {"bad request", "NOT HTTP AT ALL\r\n\r\n", true, false},
      {"failing handler, then closed by the client", "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
      {"closed mid-head", std::string(kHalfHead), false, true},
  };
  // Once: the runtime and the listener have what they keep.
  {
    testing::RawConnection warm(port());
    ASSERT_TRUE(warm.get("/a"));
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  const std::size_t baseline = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testing::RawConnection conn(port());
      ASSERT_TRUE(conn.connected());
      if (!c.sent.empty()) {
        ASSERT_TRUE(conn.send(c.sent));
      }
      if (c.answered) {
        ASSERT_TRUE(conn.read_response());
      }
      if (!c.client_closes) {
        EXPECT_TRUE(conn.closed_by_peer(20s));
      }
    }
    EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline; })) << open_descriptors();
  }
}

// At the cap, a kept-alive connection that goes quiet holds its slot only
// until its idle timeout: the caller waiting in the backlog is served then.
TEST_F(ServerTest, IdleConnectionAtTheCapGivesItsSlotUpAtTheIdleTimeout) {
  testing::LogCapture logs;
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.max_connections = 2;
  // One address may take the whole cap: the cap's own behaviour.
  options.max_connections_per_address = 2;
  options.header_timeout = 1s;
  options.idle_timeout = 2s;
  start(router, options);
  testing::RawConnection first(port());
  testing::RawConnection second(port());
  ASSERT_TRUE(first.get("/a"));
  ASSERT_TRUE(second.get("/a"));
  testing::RawConnection waiting(port());
  ASSERT_TRUE(waiting.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = waiting.read_response(20s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(first.closed_by_peer(10s));
  EXPECT_TRUE(second.closed_by_peer(10s));
  EXPECT_EQ(count_of(logs, at_connection_cap(server->local_address(), 2)), 1u);
}

// The same flood wrote a warning for every failed accept, twenty a second.
TEST_F(ServerTest, FloodAtTheConnectionCapLogsOneWarningPerEpisode) {
  testing::LogCapture logs;
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.max_connections = 4;
  // One address may take the whole cap: the cap's own behaviour.
  options.max_connections_per_address = 4;
  start(router, options);
  const auto at_cap = at_connection_cap(server->local_address(), 4);
  const auto again = accepting_again(server->local_address());

  std::vector<std::unique_ptr<testing::RawConnection>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<testing::RawConnection>(port()));
    ASSERT_TRUE(flood.back()->send(kHalfHead));
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 4 && count_of(logs, at_cap) == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->open_connections(), 4u);

  // Those in the backlog are taken as the first ones close.
  flood.clear();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  std::this_thread::sleep_for(1200ms);
  testing::RawConnection after(port());
  auto answer = after.get("/a");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(eventually([&] { return count_of(logs, again) == 1; }));
  EXPECT_EQ(count_of(logs, at_cap), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, at_cap));
  EXPECT_TRUE(logs.contains(log::Level::Info, again));
}

// One host's idle connections took every slot of a site: another host, and
// the engine's own health probe, which comes from the same loopback address
// as a local flood, waited behind them until their heads timed out.
TEST_F(ServerTest, OneFloodingPeerLeavesRoomForTheHealthProbe) {
  Router router;
  router.route("GET", "/a", hello);
  ServerOptions options;
  options.max_connections = 8;
  start(router, options);
  constexpr std::size_t kShareOfEight = 6;  // two kept for other addresses
  constexpr std::uint8_t kFlooder = 2;

  std::vector<std::unique_ptr<testing::RawConnection>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<testing::RawConnection>(port(), kFlooder));
    ASSERT_TRUE(flood.back()->connected());
    (void)flood.back()->send(kHalfHead);  // an older one may be closed already
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->open_connections(), kShareOfEight);
  // The oldest made room for the newest.
  EXPECT_TRUE(flood[0]->closed_by_peer(2s));
  EXPECT_TRUE(flood[1]->closed_by_peer(2s));

  struct Case {
    const char* who;
    std::uint8_t host;
  };
  for (const auto& c : {Case{"another host", 3}, Case{"the flooding address itself", kFlooder}}) {
    SCOPED_TRACE(c.who);
    testing::RawConnection probe(port(), c.host);
    ASSERT_TRUE(probe.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = probe.read_response(2s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_LE(server->open_connections(), 8u);
  }
}

TEST_F(ServerTest, AcceptOutOfDescriptorsWaitsLogsOnceAndRecovers) {
  testing::LogCapture logs;
  Router router;
  router.route("GET", "/a", hello);
  start(router);
  const auto starved = accept_starved(server->local_address(), "Too many open files (os error 24)");
  const auto again = accepting_again(server->local_address());

  // Made before the limit is lowered: connecting takes no descriptor, but
  // accepting it does.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string ask = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    testing::SpareDescriptors spare(0);
    ASSERT_TRUE(spare.ok());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_TRUE(eventually([&] { return count_of(logs, starved) == 1; }));
    std::this_thread::sleep_for(500ms);  // several retries
    EXPECT_EQ(count_of(logs, starved), 1u);
  }

  std::string answer;
  pollfd p{client, POLLIN, 0};
  while (answer.find("hello") == std::string::npos && ::poll(&p, 1, 20000) == 1) {
    char buf[512];
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Over once it has gone a moment without running short.
  std::this_thread::sleep_for(1200ms);
  testing::RawConnection after(port());
  ASSERT_TRUE(after.get("/a"));
  ASSERT_TRUE(eventually([&] { return count_of(logs, again) == 1; }));
  EXPECT_EQ(count_of(logs, starved), 1u);
}

TEST_F(ServerTest, ScreenedConnectionGetsOnlyItsAnswer) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.route("GET", "/a", [handled](Request r) { return counted_hello(handled, std::move(r)); });
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto seen = std::make_shared<std::optional<ConnectionEnds>>();
  ServerOptions options;
  options.screen = [refuse, seen](const ConnectionEnds& ends) -> std::optional<Response> {
    *seen = ends;
    if (*refuse) return Response::text(403, "go away", "text/plain");
    return std::nullopt;
  };
  start(router, options);

  struct Case {
    bool refused;
    std::string status_line;
    int handled;
  };
  const Case cases[] = {{true, "HTTP/1.1 403 Forbidden", 0}, {false, "HTTP/1.1 200 OK", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    *refuse = c.refused;
    testing::RawConnection conn(port());
    auto answer = conn.get("/a");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(c.status_line + "\r\n")) << *answer;
    EXPECT_EQ(*handled, c.handled);
    if (c.refused) {
      EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos);
      EXPECT_TRUE(answer->ends_with("go away"));
      EXPECT_TRUE(conn.closed_by_peer(10s));
    }
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((*seen)->local.port, port());
    EXPECT_EQ((*seen)->local.family, os::Family::Ipv4);
    EXPECT_EQ((*seen)->peer.address[0], 127);
    EXPECT_NE((*seen)->peer.port, 0);
  }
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
