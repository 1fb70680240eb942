// The install from embedded mode, whole: the embedded engine runs one
// binary service, the tray installs the daemon, the application hands its
// engine over and restarts into external mode in the same process, and the
// service runs on under the daemon with its log unbroken.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_fixture.hpp"
#include "service_installer/fake_systemd.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "window/tray_support.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;
using service_installer::testing::FakeSystemd;

// Counts its lines, so that a lost line shows as a missing number.
constexpr std::string_view kTicker = "#!/bin/sh\ni=0\nwhile true; do i=$((i+1)); echo \"tick $i\"; sleep 0.1; done\n";

// The parent's PID from /proc/PID/stat (after the command's closing
// parenthesis: state, then ppid); -1 once the process is gone.
pid_t parent_of(const fs::path& proc_entry) {
  const std::string stat = ::brindle::testing::read_file(proc_entry / "stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The processes running `needle`; a fork of one of them that has not yet
// run its own program (the ticker's shell starting `sleep`) is not another
// copy and is left out.
std::vector<pid_t> pids_running(std::string_view needle) {
  std::vector<std::pair<pid_t, pid_t>> found;  // PID, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ::brindle::testing::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos && cmdline.find("brindle-log-relay") == std::string::npos) {
      found.emplace_back(static_cast<pid_t>(std::stol(name)), parent_of(entry.path()));
    }
  }
  std::vector<pid_t> out;
  for (const auto& [pid, parent] : found) {
    const bool forked = std::any_of(found.begin(), found.end(), [&](const auto& other) { return other.first == parent; });
    if (!forked) out.push_back(pid);
  }
  return out;
}

// The inode of the TCP socket listening on 127.0.0.1:7333.
std::string listener_inode() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  for (; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(":1CA5") && state == "0A") return inode;
  }
  return "";
}

// The numbers of the "tick N" lines, in order.
std::vector<long> ticks(const fs::path& log) {
  std::vector<long> out;
  std::istringstream lines(::brindle::testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("tick ");
    if (at != std::string::npos) out.push_back(std::stol(line.substr(at + 5)));
  }
  return out;
}

TEST(TrayInstallFromEmbedded, HandsTheEngineToTheDaemonAndRestartsIntoExternalMode) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  const fs::path r = systemd.root() / "app" / "lib" / "res";
  systemd.copy_program(BRINDLED_PATH, "app/lib/res/brindle");
  systemd.set_env("BRINDLE_TEST_RESOURCE_DIR", r);
  HttpTestServer http;
  http.set("/ticker.tar.gz",
           HttpReply::text(200, ::brindle::testing::build_archive(
                                    ::brindle::testing::Container::TarGz,
                                    {::brindle::testing::file("bin/server", std::string(kTicker), 0755)})));
  AppOptions options;
  options.no_startup = false;
  options.bin_dir = systemd.bin();
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([&] { return app.out().find("Service mode: embedded") != std::string::npos; }))
      << app.out() << app.err();
  const std::string manifest = fmt::format(
      R"({{"version":"1","services":{{"ticker":{{"label":"ticker","source":"{}","type":"binary","binary":"bin/server",)"
      R"("health_check":{{"method":"exec","command":["true"],"interval":"30s"}}}}}}}})",
      http.url("/ticker.tar.gz"));
  ASSERT_TRUE(eventually(
      [&] {
        ::brindle::testing::HttpAsk ask{.method = "POST", .headers = {"Content-Type: application/json"}, .body = manifest};
        return ::brindle::testing::http_request("http://127.0.0.1:7333/api/manifest", ask).status == 200;
      }));
  pid_t service = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const auto found = pids_running("bin/server");
        if (found.size() == 1) service = found.front();
        return found.size() == 1;
      }))
      << app.err();
  const fs::path log = systemd.data_dir() / "services" / "ticker" / "stdout.log";
  ASSERT_TRUE(eventually([&] { return !ticks(log).empty(); }));
  const std::string old_listener = listener_inode();
  const std::string old_instance = unix_socket_inode("/instance.sock");
  ASSERT_FALSE(old_listener.empty());
  ASSERT_TRUE(socket_inodes(app.pid()).contains(old_listener));

  ASSERT_TRUE(menu_event(app, "install_service"));
  ASSERT_TRUE(eventually([&] { return starts(app) >= 2; }, 90s)) << app.err() << systemd.daemon_log();
  EXPECT_EQ(install_steps(app), (std::vector<std::string>{"loops_stopped", "api_shutdown_sent", "daemon_started",
                                                          "daemon_healthy", "restarting"}));
  for (const auto& record : app.records("tray")) {
    if (record.value("install_step", "") == "loops_stopped") {
      EXPECT_EQ(record["engine_running"], false);
    }
  }
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([&] { return app.out().find("Service mode: external") != std::string::npos; }))
      << app.out() << app.err();
  const std::string out = app.out();
  const auto detecting = out.find("\xF0\x9F\x9A\x80 Detecting Brindle service mode...");
  ASSERT_NE(detecting, std::string::npos);
  EXPECT_NE(out.find("\xF0\x9F\x9A\x80 Detecting Brindle service mode...", detecting + 1), std::string::npos);
  EXPECT_NE(out.find("\xF0\x9F\x93\x8D Service mode: external"), std::string::npos);
  EXPECT_FALSE(app.wait(0ms).has_value());

  // The daemon answers on 7333; the service keeps its PID and its log.
  EXPECT_EQ(::brindle::testing::http_request("http://127.0.0.1:7333/api/orchestrator/status").status, 200);
  EXPECT_EQ(pids_running("bin/server"), std::vector<pid_t>{service});
  const auto before = ticks(log).size();
  ASSERT_TRUE(eventually([&] { return ticks(log).size() > before + 10; }));
  const auto numbers = ticks(log);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "line " << i;

  const auto held = socket_inodes(app.pid());
  EXPECT_FALSE(held.contains(old_listener));
  EXPECT_FALSE(held.contains(old_instance));

  // Stopped by the daemon, the service is reaped by the process that
  // inherited it: a zombie would keep its /proc entry.
  const auto stopped = ::brindle::testing::http_request("http://127.0.0.1:7333/api/services/ticker/stop",
                                                        ::brindle::testing::HttpAsk{.method = "POST", .headers = {}, .body = {}});
  EXPECT_EQ(stopped.status, 204) << stopped.body << stopped.error;
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(service)); }))
      << ::brindle::testing::read_file(fs::path("/proc") / std::to_string(service) / "stat");
}

}  // namespace
}  // namespace brindle::desktop::testing
