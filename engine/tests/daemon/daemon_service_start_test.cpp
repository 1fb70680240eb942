// The engine daemon as its service manager starts it (SYSTEMD_EXEC_PID names
// its own PID): it waits for its taken port without building anything, takes
// the port over once it is free, and ends with 0 on SIGTERM while it waits.
// On 7333, as the service runs, so in namespaces of its own.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "options.hpp"
#include "serve.hpp"
#include "support/background_program.hpp"
#include "support/http_client.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "support/taken_port.hpp"
#include "support/temp_dir.hpp"

namespace brindle::daemon {
namespace {

using testing::BackgroundProgram;
using testing::TempDir;
using ::testing::HasSubstr;

constexpr std::uint16_t kServicePort = 7333;

// As systemd starts a service: both variables, SYSTEMD_EXEC_PID the
// service's own PID.
const testing::ChildEnv kAsService{.set = {{"INVOCATION_ID", "5d1c0ffee5d1c0ffee5d1c0ffee5d1c0"}},
                                   .own_pid = {kExecPidVariable}};

std::vector<std::string> service_args(const TempDir& dir) {
  return {"run",        "--api-enabled",          "--api-port", std::to_string(kServicePort),
          "--data-dir", (dir / "data").string(), "--cache-dir", (dir / "cache").string()};
}

std::string waiting_line() {
  return fmt::format(fmt::runtime(kWaitingForAddress),
                     fmt::format(fmt::runtime(api::kBindFailed), fmt::format("127.0.0.1:{}", kServicePort), ""));
}

std::size_t lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : testing::lines_of(text)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

bool left_untouched(const TempDir& dir) {
  return !std::filesystem::exists(dir / "data") && !std::filesystem::exists(dir / "cache");
}

TEST(DaemonServiceStartTest, WaitsForItsTakenPortBuildingNothingAndTakesItOverOnceFree) {
  BRINDLE_RUN_IN_NAMESPACES();
  TempDir dir;
  testing::TakenPort held(kServicePort);
  BackgroundProgram daemon(BRINDLED_PATH, service_args(dir), dir.path(), "daemon", kAsService);
  auto waiting = daemon.wait_for_line(waiting_line());
  ASSERT_TRUE(waiting) << daemon.out() << daemon.err();
  EXPECT_THAT(*waiting, HasSubstr("Address already in use"));

  // Two more binds fail meanwhile; the line is not repeated.
  std::this_thread::sleep_for(kBindRetryInterval * 2 + std::chrono::milliseconds(500));
  EXPECT_FALSE(daemon.wait(std::chrono::milliseconds(0))) << daemon.err();
  EXPECT_EQ(lines_starting(daemon.out(), waiting_line()), 1u) << daemon.out();
  EXPECT_TRUE(left_untouched(dir));

  held.release();
  ASSERT_TRUE(daemon.wait_for_line("listening 127.0.0.1:")) << daemon.err();
  EXPECT_EQ(testing::http_request(testing::loopback_url(kServicePort, "/livez")).status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "brindle.db"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(DaemonServiceStartTest, SigtermWhileWaitingEndsWithZero) {
  BRINDLE_RUN_IN_NAMESPACES();
  TempDir dir;
  testing::TakenPort held(kServicePort);
  BackgroundProgram daemon(BRINDLED_PATH, service_args(dir), dir.path(), "daemon", kAsService);
  ASSERT_TRUE(daemon.wait_for_line(waiting_line())) << daemon.out() << daemon.err();

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_EQ(lines_starting(daemon.out(), "listening"), 0u);
  EXPECT_TRUE(left_untouched(dir));
}

}  // namespace
}  // namespace brindle::daemon
