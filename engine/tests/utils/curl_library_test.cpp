// libcurl is mapped and set up by the process's first transfer. ctest runs
// each test in a process of its own, so the transfers here are the first.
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

class CollectingSink : public BodySink {
 public:
  Result<void> begin(const HttpHead&) override { return {}; }
  Result<void> write(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  std::string body;
};

TEST(CurlLibraryTest, FirstTransfersOnTwoThreadsAtOnceBothSucceed) {
  HttpTestServer server;
  server.set("/x", HttpReply::text(200, "body"));
  const std::string url = server.url("/x");
  std::latch together(2);
  std::optional<Result<HttpHead>> results[2];
  CollectingSink sinks[2];
  auto transfer = [&](int i) {
    together.arrive_and_wait();
    results[i] = http_get(url, 5s, sinks[i]);
  };
  std::thread first(transfer, 0);
  std::thread second(transfer, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
    EXPECT_EQ(sinks[i].body, "body");
  }
}

}  // namespace
}  // namespace brindle::utils
