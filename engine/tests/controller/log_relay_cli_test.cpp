// A service that keeps printing outlives the engine process that started it
// (brindle-harness controller start --hold 1s), logging every line through
// its relay; a later stop ends the relay with the service.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "archive/archive_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Container;

using testing::pid_in;

// The relays among the processes of this PID namespace.
std::vector<pid_t> relay_pids() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() == "brindle-log-relay") out.push_back(std::stoi(name));
  }
  return out;
}

// Bit n-1 of a /proc status signal mask for signal n.
bool in_mask(const std::string& hex, int sig) { return (std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1; }

TEST(LogRelayCli, ServiceOutlivesTheEngineWithEveryLineLogged) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir tmp;
  testing::HttpTestServer http;
  http.set("/ticker.tar.gz",
           testing::HttpReply::text(
               200, testing::build_archive(Container::TarGz,
                                           {testing::file("bin/server",
                                                          "#!/bin/sh\ni=0\n"
                                                          "while :; do echo \"line $i\"; i=$((i+1)); sleep 0.1; done\n")})));
  testing::write_file(tmp / "svc.json", R"({"name":"ticker","label":"Ticker","source":")" + http.url("/ticker.tar.gz") +
                                            R"(","type":"binary","binary":"bin/server","shutdown_timeout":"1s"})");
  const std::vector<std::string> dirs{"--data", (tmp / "data").string(), "--cache", (tmp / "cache").string()};
  const fs::path dir = tmp / "data" / "services" / "ticker";

  std::vector<std::string> start_args{"controller", "start"};
  start_args.insert(start_args.end(), dirs.begin(), dirs.end());
  start_args.insert(start_args.end(), {"--attempts", "1200", "--every", "100ms", "--hold", "1s", (tmp / "svc.json").string()});
  auto start = testing::run_harness(start_args);
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  const pid_t pid = pid_in(start.out.substr(start.out.rfind('{')));
  ASSERT_GT(pid, 0) << start.out;
  const std::size_t lines_while_engine_ran = testing::lines_of(testing::read_file(dir / "stdout.log")).size();

  // Until the service has logged on past the engine's end.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::lines_of(testing::read_file(dir / "stdout.log")).size() > lines_while_engine_ran;
  })) << "awaited lines after the engine ended; saw " << testing::read_file(dir / "stdout.log");
  auto service = os_test::stat_of(pid);
  ASSERT_TRUE(service) << "the service died with the engine";
  EXPECT_EQ(service->pgrp, pid);
  const std::string log = testing::read_file(dir / "stdout.log");
  const auto lines = testing::lines_of(log);
  // Logged on after the engine ended, numbered without a gap from the first.
  EXPECT_GT(lines.size(), lines_while_engine_ran) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i)) << log;
  EXPECT_TRUE(log.ends_with("\n"));

  // The relay: a group of its own, deaf to the stop and terminal signals,
  // and no descriptor but its pipes, the null device and the two log files.
  const auto relays = relay_pids();
  ASSERT_EQ(relays.size(), 1u);
  const pid_t relay = relays[0];
  auto relay_stat = os_test::stat_of(relay);
  ASSERT_TRUE(relay_stat);
  EXPECT_EQ(relay_stat->pgrp, relay);
  const std::string ignored = os_test::status_field(relay, "SigIgn");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_TRUE(in_mask(ignored, sig)) << sig << " " << ignored;
  std::set<std::string> files;
  for (const auto& fd : fs::directory_iterator(os_test::proc_path(relay, "fd"))) {
    const std::string target = fs::read_symlink(fd.path()).string();
    if (!target.starts_with("pipe:")) files.insert(target);
  }
  EXPECT_EQ(files, (std::set<std::string>{"/dev/null", (dir / "stdout.log").string(), (dir / "stderr.log").string()}));

  std::vector<std::string> stop_args{"controller", "stop"};
  stop_args.insert(stop_args.end(), dirs.begin(), dirs.end());
  stop_args.push_back((tmp / "svc.json").string());
  auto stop = testing::run_harness(stop_args);
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_TRUE(os_test::wait_until([&] {
    auto left = os_test::stat_of(pid);
    return !left || left->is_zombie();
  }));
  EXPECT_TRUE(os_test::wait_until([] { return relay_pids().empty(); })) << "the relay outlived its service";
}

// An engine without its relay (a harness copied away from it, its fetch
// helper beside it) fails the start before the service is spawned: no
// service runs without its logs.
TEST(LogRelayCli, MissingRelayFailsTheStartBeforeTheSpawn) {
  testing::TempDir tmp;
  testing::HttpTestServer http;
  const fs::path ran = tmp / "ran";
  http.set("/lonely.tar.gz",
           testing::HttpReply::text(200, testing::build_archive(Container::TarGz,
                                                                {testing::file("bin/server", "#!/bin/sh\ntouch " +
                                                                                                 ran.string() + "\n")})));
  testing::write_file(tmp / "svc.json", R"({"name":"lonely","label":"Lonely","source":")" + http.url("/lonely.tar.gz") +
                                            R"(","type":"binary","binary":"bin/server"})");
  fs::create_directories(tmp / "alone");
  const fs::path harness = tmp / "alone" / "brindle-harness";
  fs::copy_file(BRINDLE_HARNESS_PATH, harness);
  fs::permissions(harness, fs::perms::owner_all);
  fs::create_symlink(fs::canonical(fs::path(BRINDLE_HARNESS_PATH).parent_path() / "brindle-fetch"),
                     tmp / "alone" / "brindle-fetch");

  auto start = testing::run_program(harness.string(), {"controller", "start", "--data", (tmp / "data").string(),
                                                       "--cache", (tmp / "cache").string(), "--attempts", "1200",
                                                       "--every", "50ms", (tmp / "svc.json").string()});
  EXPECT_NE(start.exit_code, 0);
  const std::string last = start.out.substr(start.out.rfind('{'));
  EXPECT_NE(last.find("Service 'lonely' error: Failed to start log relay: program 'brindle-log-relay' found neither "
                      "beside " + harness.string() + " nor at "),
            std::string::npos)
      << start.out;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(tmp / "data" / "services" / "lonely" / "instance.json"));
}

}  // namespace
}  // namespace brindle
