// serve_with_shutdown on real sockets: the bind failure and the graceful end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/layers.hpp"
#include "api/server.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "support/taken_port.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace brindle::api {
namespace {

using namespace std::chrono_literals;

TEST(ApiServer, PortInUseReturnsTheSystemErrorAndLogsNothing) {
  testing::TakenPort holder;

  testing::LogCapture logs;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  ApiServerConfig config;
  config.bind_address.port = holder.port;
  runtime::CancelToken never;
  auto served = rt.block_on(ApiServer(config, nullptr).serve_with_shutdown(never.wait()));
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().code, std::errc::address_in_use);
  EXPECT_TRUE(logs.messages(kApiServerTarget).empty());
}

TEST(ApiServer, ServesUntilTheShutdownSignalThenLogsTheEnd) {
  testing::LogCapture logs;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  ApiServerConfig config;
  config.bind_address.port = 0;
  auto listening = ApiServer(config, nullptr).listen(rt.executor());
  ASSERT_TRUE(listening) << listening.error().to_string();
  const auto started = logs.find(fmt::format(
      "Starting Brindle API server on {} (IPv4/IPv6 with graceful shutdown)", listening->local_address()));
  EXPECT_TRUE(started);
  runtime::CancelToken stop;
  auto serving = rt.spawn(listening->serve(stop.wait()));
  const auto answer = testing::http_request(testing::loopback_url(listening->port(), "/nothing"));
  EXPECT_EQ(answer.status, 404);
  stop.cancel();
  auto served = std::move(serving).wait();
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "API server shut down gracefully"));
}

}  // namespace
}  // namespace brindle::api
