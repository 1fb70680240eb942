// Who answers the API's loopback names. Browsers and GLib try "localhost"
// on [::1] first, so the API holds its port on both loopback addresses, and
// the origins it admits name the port it holds. Each test runs in network
// and PID namespaces of its own; "another user" is uid 12345 by setpriv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "api/layers.hpp"
#include "api/server.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "support/another_user.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"

namespace brindle::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testing::AnotherUsersServer;

bool port_free_on_ipv4_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

ApiServerConfig on_port(std::uint16_t port) {
  ApiServerConfig config;
  config.bind_address.port = port;
  return config;
}

// Another user on [::1]:7333 was the engine for every client that said
// localhost: its page, with the admitted origin http://localhost:7333, posted
// to 127.0.0.1:7333 a manifest that the engine ran.
TEST(ApiLoopback, AnotherUsersListenerOnIpv6LoopbackKeepsTheApiFromStarting) {
  BRINDLE_RUN_IN_NAMESPACES();
  struct Case {
    const char* held;
  };
  const Case cases[] = {{"::1"}, {"::"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    AnotherUsersServer squatter(c.held, 0);
    const std::uint16_t port = squatter.wait_ready();
    ASSERT_NE(port, 0) << "awaited \"ready\" from uid 12345's server, saw: " << squatter.program().out()
                       << squatter.program().err();
    testing::LogCapture logs;
    runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
    auto bound = ApiListener::bind(rt.executor(), on_port(port));
    ASSERT_FALSE(bound) << "the API started beside uid 12345's server on " << c.held;
    EXPECT_EQ(bound.error().code, std::errc::address_in_use);
    EXPECT_EQ(bound.error().to_string(),
              fmt::format("[::1]:{}: Address already in use (os error 98)", port));
    EXPECT_TRUE(logs.messages(kApiServerTarget).empty());
    // Nothing of the API is left holding the port.
    EXPECT_TRUE(port_free_on_ipv4_loopback(port));
  }
}

TEST(ApiLoopback, AnswersOnBothLoopbackAddressesOfItsPort) {
  BRINDLE_RUN_IN_NAMESPACES();
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  auto listening = ApiServer(on_port(0), nullptr).listen(rt.executor());
  ASSERT_TRUE(listening) << listening.error().to_string();
  runtime::CancelToken stop;
  auto serving = rt.spawn(listening->serve(stop.wait()));
  for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    const auto answer = testing::http_request(fmt::format("http://{}:{}/nothing", host, listening->port()));
    EXPECT_EQ(answer.status, 404) << answer.error;
  }
  // Another program cannot take either address while the API serves.
  EXPECT_FALSE(port_free_on_ipv4_loopback(listening->port()));
  AnotherUsersServer late("::1", listening->port());
  EXPECT_EQ(late.wait_ready(), 0) << "uid 12345 took [::1] beside the API";
  EXPECT_EQ(late.program().wait(std::chrono::minutes(2)), 1) << late.program().err();
  stop.cancel();
  auto served = std::move(serving).wait();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << served->error().to_string();
  EXPECT_TRUE(port_free_on_ipv4_loopback(listening->port()));
}

TEST(ApiLoopback, StartsOnIpv4AloneWhereTheHostHasNoIpv6Loopback) {
  BRINDLE_RUN_IN_NAMESPACES();
  {
    std::ofstream disable("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    if (!disable) GTEST_SKIP() << "this kernel has no IPv6";
    disable << "1\n";
  }
  testing::LogCapture logs;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  auto bound = ApiListener::bind(rt.executor(), on_port(0));
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_FALSE(bound->holds_ipv6_loopback());
  const auto warnings = logs.messages(kApiServerTarget);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings[0], HasSubstr("No IPv6 loopback on this host ("));
  EXPECT_THAT(warnings[0], HasSubstr(fmt::format("); serving {} alone", bound->local_address())));
  EXPECT_TRUE(logs.contains(log::Level::Warn, warnings[0]));
  auto listening = std::move(*bound).attach(nullptr);
  runtime::CancelToken stop;
  auto serving = rt.spawn(listening.serve(stop.wait()));
  EXPECT_EQ(testing::http_request(testing::loopback_url(listening.port(), "/nothing")).status, 404);
  stop.cancel();
  auto served = std::move(serving).wait();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
}

// With --api-port 7444, a page on the free port 7333 (a static site, or
// another user's server) was an admitted origin and ran what it posted.
TEST(ApiLoopback, AdmittedOriginsFollowTheBoundPort) {
  BRINDLE_RUN_IN_NAMESPACES();
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  for (const std::uint16_t asked : {std::uint16_t{7444}, std::uint16_t{0}}) {
    auto listening = ApiServer(on_port(asked), nullptr).listen(rt.executor());
    ASSERT_TRUE(listening) << listening.error().to_string();
    const std::uint16_t port = listening->port();
    runtime::CancelToken stop;
    auto serving = rt.spawn(listening->serve(stop.wait()));
    struct Case {
      std::string origin;
      long status;
    };
    const Case cases[] = {
        {"brindle://localhost", 404},
        {fmt::format("http://127.0.0.1:{}", port), 404},
        {fmt::format("http://localhost:{}", port), 404},
        {fmt::format("http://[::1]:{}", port), 404},
        {"http://127.0.0.1:7333", 403},
        {"http://localhost:7333", 403},
        {"http://[::1]:7333", 403},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("port {}, origin {}", port, c.origin));
      testing::HttpAsk ask;
      ask.method = "POST";
      ask.headers = {"Origin: " + c.origin, "Content-Type: application/json"};
      ask.body = "{}";
      const auto answer = testing::http_request(testing::loopback_url(port, "/nothing"), ask);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(answer.header("access-control-allow-origin"),
                c.status == 404 ? std::optional<std::string>(c.origin) : std::nullopt);
    }
    stop.cancel();
    auto served = std::move(serving).wait();
    ASSERT_TRUE(served);
  }
}

}  // namespace
}  // namespace brindle::api
