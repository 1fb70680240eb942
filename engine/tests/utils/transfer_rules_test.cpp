// The rules a caller of http_get may tighten: schemes, redirects, the
// low-speed limit in place of the deadline. Every request stays on loopback:
// a refused URL is refused before anything is sent.
#include "utils/net/http_transfer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "support/http_test_server.hpp"

namespace brindle::utils {
namespace {

using namespace std::chrono_literals;
using brindle::testing::HttpReply;
using brindle::testing::HttpTestServer;

// Keeps the whole body in memory for comparison. A body may come in several chunks, so write
// appends; nothing clears the text again, so each transfer needs a sink of its own.
class CollectingSink : public BodySink {
 public:
  Result<void> begin(const HttpHead&) override { return {}; }
  Result<void> write(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  std::string body;
};

// Gives success a text too, so that comparing with an expected error prints a readable difference
// when a transfer unexpectedly succeeds.
std::string error_of(const Result<HttpHead>& r) { return r ? "(success)" : r.error().to_string(); }

TransferRules rules(SchemeRule schemes, int max_redirects = kMaxRedirects) {
  TransferRules r;
  r.schemes = schemes;
  r.max_redirects = max_redirects;
  r.deadline = 5s;
  return r;
}

// Sets no deadline of its own, so after connecting it is the low-speed limit that has to end a
// stuck transfer.
TransferRules without_deadline(std::chrono::seconds low_speed_period, long bytes_per_second) {
  TransferRules r;
  r.connect_timeout = 10s;
  r.low_speed = LowSpeedLimit{.bytes_per_second = bytes_per_second, .period = low_speed_period};
  return r;
}

TEST(TransferRulesTest, SchemeRulesForTheFirstUrl) {
  HttpTestServer server;
  server.set("/x", HttpReply::text(200, "body"));
  const std::string loopback = server.url("/x");
  // The same server under its host name, to show that the loopback exception covers localhost as
  // well as the numeric address.
  const std::string by_name = fmt::format("http://localhost:{}/x", server.port());
  struct Case {
    SchemeRule rule;
    std::string url;
    std::string refusal;  // empty: fetched
  };
  const Case cases[] = {
      {SchemeRule::HttpOrHttps, loopback, ""},
      {SchemeRule::HttpsOnly, loopback, "URL scheme 'http' is not allowed (only https)"},
      {SchemeRule::HttpsOrLoopbackHttp, loopback, ""},
      {SchemeRule::HttpsOrLoopbackHttp, by_name, ""},
      {SchemeRule::HttpsOrLoopbackHttp, "http://updates.example.invalid/x",
       "URL scheme 'http' is not allowed (only https)"},
      {SchemeRule::HttpsOrLoopbackHttp, "http://128.0.0.1/x", "URL scheme 'http' is not allowed (only https)"},
      {SchemeRule::HttpsOnly, "ftp://127.0.0.1/x", "URL scheme 'ftp' is not allowed (only https)"},
  };
  for (const auto& c : cases) {
    CollectingSink sink;
    auto r = http_get(c.url, rules(c.rule), sink);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << error_of(r);
      EXPECT_EQ(sink.body, "body") << c.url;
    } else {
      EXPECT_EQ(error_of(r), fmt::format("Network error: Failed to download from '{}': {}", c.url, c.refusal));
    }
  }
}

TEST(TransferRulesTest, RedirectToPlainHttpElsewhereIsRefusedUnderHttpsRules) {
  HttpTestServer server;
  server.set("/from", HttpReply::redirect("http://updates.example.invalid/package.tar.gz"));
  const std::string url = server.url("/from");
  CollectingSink sink;
  auto r = http_get(url, rules(SchemeRule::HttpsOrLoopbackHttp), sink);
  // The scheme rule is applied again to the redirect target. The first URL passes as loopback
  // HTTP, while the target is plain HTTP on another host, and the error names both.
  EXPECT_EQ(error_of(r), fmt::format("Network error: Failed to download from '{}': redirect to "
                                     "'http://updates.example.invalid/package.tar.gz' refused: URL scheme "
                                     "'http' is not allowed (only https)",
                                     url));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TransferRulesTest, RedirectLimitIsTheCallers) {
  HttpTestServer server;
  server.set("/final", HttpReply::text(200, "end"));
  // The limit is inclusive: a chain of five redirects still reaches its end, and a chain of six
  // fails.
  const TransferRules five = rules(SchemeRule::HttpOrHttps, 5);

  CollectingSink followed;
  auto within = http_get(server.url(server.redirect_chain("/a", 5, "/final")), five, followed);
  EXPECT_TRUE(within) << error_of(within);
  EXPECT_EQ(followed.body, "end");

  CollectingSink refused;
  const std::string url = server.url(server.redirect_chain("/b", 6, "/final"));
  auto beyond = http_get(url, five, refused);
  EXPECT_EQ(error_of(beyond),
            fmt::format("Network error: Failed to download from '{}': Maximum (5) redirects followed", url));
  // The single request comes from the first chain; the second was given up before it got to the
  // shared end.
  EXPECT_EQ(server.request_count("/final"), 1u);
}

TEST(TransferRulesTest, StalledBodyFailsByTheLowSpeedLimitWithoutADeadline) {
  HttpTestServer server;
  HttpReply stalled = HttpReply::text(200, "late");
  // Far longer than the one-second low-speed period, so the transfer has to fail before the body
  // would arrive.
  stalled.body_delay = 20s;
  server.set("/stall", stalled);
  const std::string url = server.url("/stall");
  CollectingSink sink;
  auto r = http_get(url, without_deadline(1s, 1000), sink);
  ASSERT_FALSE(r);
  // Only the beginning is compared, because libcurl continues the sentence after these words.
  EXPECT_TRUE(error_of(r).starts_with(fmt::format("Network error: Failed to read response from '{}': Operation too slow", url)))
      << error_of(r);
}

TEST(TransferRulesTest, WithoutADeadlineASlowButMovingBodyArrives) {
  HttpTestServer server;
  HttpReply slow = HttpReply::text(200, "slow body");
  // Both pauses are far shorter than the five-second period, and the limit acts only when the
  // speed stays too low for that long.
  slow.head_delay = 300ms;
  slow.body_delay = 300ms;
  server.set("/slow", slow);
  CollectingSink sink;
  auto r = http_get(server.url("/slow"), without_deadline(5s, 1), sink);
  EXPECT_TRUE(r) << error_of(r);
  EXPECT_EQ(sink.body, "slow body");
}

// libcurl is mapped and set up by the process's first transfer; ctest runs
// each test in a process of its own, so these two are the first.
TEST(CurlLibraryTest, FirstTransfersOnTwoThreadsAtOnceBothSucceed) {
  HttpTestServer server;
  server.set("/x", HttpReply::text(200, "body"));
  const std::string url = server.url("/x");
  // Holds each thread until the other has arrived, so that both enter http_get at nearly the same
  // moment. Without it the first could finish the library setup before the second has started.
  std::latch together(2);
  std::optional<Result<HttpHead>> results[2];
  CollectingSink sinks[2];
  // Each thread writes only the result and the sink at its own index, so no lock is needed.
  auto transfer = [&](int i) {
    together.arrive_and_wait();
    results[i] = http_get(url, 5s, sinks[i]);
  };
  std::thread first(transfer, 0);
  std::thread second(transfer, 1);
  // Both joins must come before the results are read, and before the locals that the threads use
  // by reference go out of scope.
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    // The star opens the optional, and the assertion then tests the Result inside it. Testing the
    // optional alone would also pass for a failed transfer.
    ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
    EXPECT_EQ(sinks[i].body, "body");
  }
}

}  // namespace
}  // namespace brindle::utils
