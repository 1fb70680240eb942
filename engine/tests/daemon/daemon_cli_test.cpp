// The engine daemon's command line and lifetime: bad input, a taken port, a
// directory that cannot be made, and a daemon that serves its API and stops
// on SIGINT.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "options.hpp"
#include "support/background_program.hpp"
#include "support/http_client.hpp"
#include "support/run_harness.hpp"
#include "support/taken_port.hpp"
#include "support/temp_dir.hpp"

namespace brindle::daemon {
namespace {

using testing::BackgroundProgram;
using testing::TempDir;
using ::testing::HasSubstr;

TEST(DaemonArgsTest, ParsesTheShellsCommandLineAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: runs
    bool api_enabled = false;
    std::uint16_t port = 7333;
  };
  const std::vector<Case> cases = {
      {{"run", "--api-enabled", "--api-port", "7333"}, -1, true, 7333},
      {{"run", "--api-enabled", "--api-port", "0"}, -1, true, 0},
      {{"run"}, -1, false, 7333},
      {{}, kUsageExitCode},
      {{"serve"}, kUsageExitCode},
      {{"run", "--api-port"}, kUsageExitCode},
      {{"run", "--api-port", "70000"}, kUsageExitCode},
      {{"run", "--api-port", "x"}, kUsageExitCode},
      {{"run", "--verbose"}, kUsageExitCode},
      {{"run", "--data-dir"}, kUsageExitCode},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_daemon_args(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    if (c.exit_code >= 0) {
      ASSERT_TRUE(std::holds_alternative<DaemonExit>(parsed)) << shown;
      EXPECT_EQ(std::get<DaemonExit>(parsed).code, c.exit_code) << shown;
      EXPECT_THAT(std::get<DaemonExit>(parsed).text, HasSubstr("Usage")) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<DaemonOptions>(parsed)) << shown;
      EXPECT_EQ(std::get<DaemonOptions>(parsed).api_enabled, c.api_enabled) << shown;
      EXPECT_EQ(std::get<DaemonOptions>(parsed).api_port, c.port) << shown;
    }
  }
}

TEST(DaemonCliTest, UnknownArgumentPrintsUsageAndStartsNothing) {
  TempDir dir;
  auto run = testing::run_program(BRINDLED_PATH, {"run", "--data-dir", (dir / "data").string(), "--bogus"});
  EXPECT_EQ(run.exit_code, kUsageExitCode);
  EXPECT_THAT(run.err, HasSubstr("Usage"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

std::vector<std::filesystem::path> markers_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "instance.json") found.push_back(it->path());
  }
  return found;
}

TEST(DaemonCliTest, TakenPortIsAnApiServerErrorAndStartsNoService) {
  TempDir dir;
  testing::TakenPort taken;
  auto run = testing::run_program(BRINDLED_PATH, {"run", "--api-enabled", "--api-port", std::to_string(taken.port),
                                                  "--data-dir", (dir / "data").string(), "--cache-dir",
                                                  (dir / "cache").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("\nAPI server error: Address already in use"));
  EXPECT_TRUE(markers_below(dir / "data").empty());
}

TEST(DaemonCliTest, DataDirectoryThatCannotBeMadeIsTheEnginesError) {
  TempDir dir;
  testing::write_file(dir / "file", "not a directory");
  auto run = testing::run_program(BRINDLED_PATH, {"run", "--api-enabled", "--api-port", "0", "--data-dir",
                                                  (dir / "file" / "data").string(), "--cache-dir",
                                                  (dir / "cache").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("Not a directory"));
}

TEST(DaemonCliTest, ServesItsApiAndStopsOnSigint) {
  TempDir dir;
  BackgroundProgram daemon(BRINDLED_PATH,
                           {"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(),
                            "--cache-dir", (dir / "cache").string()},
                           dir.path(), "daemon");
  auto address = daemon.wait_for_line("listening 127.0.0.1:");
  ASSERT_TRUE(address) << daemon.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(*address));

  EXPECT_EQ(testing::http_request(testing::loopback_url(port, "/livez")).status, 200);
  const auto status = testing::http_request(testing::loopback_url(port, "/api/orchestrator/status")).status;
  EXPECT_GE(status, 200);
  EXPECT_LT(status, 300);

  // A second daemon on the same port leaves and the first keeps serving.
  auto second = testing::run_program(BRINDLED_PATH, {"run", "--api-enabled", "--api-port", std::to_string(port),
                                                     "--data-dir", (dir / "data").string(), "--cache-dir",
                                                     (dir / "cache").string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("\nAPI server error: Address already in use"));
  EXPECT_EQ(testing::http_request(testing::loopback_url(port, "/livez")).status, 200);

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace brindle::daemon
