// brindle-harness controller restart and stop, each in a process of its own
// after the start: the markers on disk carry the instance from one to the
// next. In namespaces of their own, whose init reaps the children that the
// exited harness processes leave behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "archive/archive_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using testing::Container;

// The PID in a {"pid":N} answer.
using testing::pid_in;

TEST(ControllerStopCli, RestartThenStopAcrossProcesses) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir tmp;
  testing::HttpTestServer http;
  http.set("/web.tar.gz", testing::HttpReply::text(200, testing::build_archive(Container::TarGz,
                                                                               {testing::file("bin/server",
                                                                                              "#!/bin/sh\nexec sleep 1000\n")})));
  testing::write_file(tmp / "svc.json", R"({"name":"web","label":"Web","source":")" + http.url("/web.tar.gz") +
                                            R"(","type":"binary","binary":"bin/server","shutdown_timeout":"1s"})");
  const std::vector<std::string> dirs{"--data", (tmp / "data").string(), "--cache", (tmp / "cache").string()};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), dirs.begin(), dirs.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const fs::path marker = tmp / "data" / "services" / "web" / "instance.json";

  auto start = testing::run_harness(
      with({"controller", "start"}, {"--attempts", "1200", "--every", "100ms", (tmp / "svc.json").string()}));
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  const pid_t first = pid_in(start.out.substr(start.out.rfind('{')));
  ASSERT_GT(first, 0) << start.out;
  EXPECT_EQ(::kill(first, 0), 0);  // outlives the harness process

  auto restart = testing::run_harness(
      with({"controller", "restart"}, {"--attempts", "1200", "--every", "100ms", (tmp / "svc.json").string()}));
  ASSERT_EQ(restart.exit_code, 0) << restart.out << restart.err;
  const pid_t second = pid_in(restart.out);
  EXPECT_GT(second, 0) << restart.out;
  EXPECT_NE(second, first);
  EXPECT_NE(restart.err.find("Restarting service: web"), std::string::npos) << restart.err;
  EXPECT_NE(restart.err.find("Service 'web' stopped successfully"), std::string::npos) << restart.err;
  EXPECT_TRUE(os_test::wait_until([&] { return ::kill(first, 0) != 0; }));
  EXPECT_TRUE(fs::exists(marker));

  auto stop = testing::run_harness(with({"controller", "stop"}, {(tmp / "svc.json").string()}));
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "true\n");
  EXPECT_TRUE(os_test::wait_until([&] { return ::kill(second, 0) != 0; }));
  EXPECT_FALSE(fs::exists(marker));

  // Nothing left to stop: no marker, no port.
  auto again = testing::run_harness(with({"controller", "stop"}, {(tmp / "svc.json").string()}));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("Service 'web' has no port and no marker. Assuming already stopped."), std::string::npos)
      << again.err;
}

}  // namespace
}  // namespace brindle
