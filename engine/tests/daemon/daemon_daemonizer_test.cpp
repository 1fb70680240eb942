// Debian's nginx at its default (`daemon on`): its master forks, the child
// calls setsid and the first process exits 0. The daemon shows it Running
// with its health probed, and each of its stops (the API's, a removal from
// the manifest, the daemon's own SIGTERM) leaves no nginx behind.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "daemon/daemon_limits.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace brindle::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackgroundProgram;
using testing::eventually;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Its prefix is the service's own directory, its configuration the archive's.
constexpr std::string_view kLauncher =
    "#!/bin/sh\n"
    "conf=\"$(cd \"$(dirname \"$0\")/..\" && pwd)/nginx.conf\"\n"
    "mkdir -p logs\n"
    "exec /usr/sbin/nginx -e stderr -p \"$PWD/\" -c \"$conf\"\n";

std::string nginx_conf(std::uint16_t port) {
  return fmt::format(
      "worker_processes 2;\n"
      "error_log logs/error.log;\n"
      "pid logs/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{};\n"
      "    location / {{ return 200 \"served by nginx\\n\"; }}\n"
      "  }}\n"
      "}}\n",
      port);
}

// Every live nginx process in this PID namespace.
std::vector<int> nginx_processes() {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testing::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) == "nginx" && stat[close + 2] != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

class DaemonDaemonizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testing::closed_loopback_port();
    archives.set("/nginx.tar.gz",
                 testing::HttpReply::text(
                     200, testing::build_archive(testing::Container::TarGz,
                                                 {testing::file("bin/server", std::string(kLauncher), 0755),
                                                  testing::file("nginx.conf", nginx_conf(port))})));
  }

  std::unique_ptr<BackgroundProgram> start_daemon() {
    auto daemon = std::make_unique<BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(),
                                 "--cache-dir", (dir / "cache").string(), "--reconcile-interval", "1s"},
        dir.path(), "daemon");
    auto address = daemon->wait_for_line("listening 127.0.0.1:");
    EXPECT_TRUE(address) << daemon->err();
    api_port = address ? static_cast<std::uint16_t>(std::stoi(*address)) : 0;
    return daemon;
  }

  int post(const std::string& path, const std::string& body = "") const {
    testing::HttpAsk ask{"POST", {"Content-Type: application/json"}, body};
    return testing::http_request(testing::loopback_url(api_port, path), ask).status;
  }

  std::string manifest(bool with_nginx) const {
    json services = json::object();
    if (with_nginx) {
      services["web"] = {{"label", "Web"},
                         {"type", "binary"},
                         {"source", archives.url("/nginx.tar.gz")},
                         {"binary", "bin/server"},
                         {"port", port},
                         {"shutdown_timeout", "5s"},
                         {"health_check", {{"method", "http"}, {"endpoint", "/"}, {"interval", "1s"}}}};
    }
    return json{{"version", "1"}, {"services", services}}.dump();
  }

  // Running and healthy by its own probe, and serving.
  bool serving() const {
    auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services/web"));
    if (answer.status != 200) return false;
    auto s = json::parse(answer.body, nullptr, false);
    if (s.is_discarded() || s["status"]["state"] != "Running" || s["status"]["health"]["status"] != "healthy") {
      return false;
    }
    return testing::http_request(testing::loopback_url(port, "/")).body == "served by nginx\n";
  }

  std::string state() const { return testing::http_request(testing::loopback_url(api_port, "/api/services/web")).body; }

  testing::TempDir dir;
  testing::HttpTestServer archives;
  std::uint16_t port = 0;
  std::uint16_t api_port = 0;
};

// nginx showed Failed "Exited with status 0" while it served, was never
// probed, and every stop left its master and workers running.
TEST_F(DaemonDaemonizerTest, NginxAtItsDefaultIsSupervisedAndStoppedWhole) {
  BRINDLE_RUN_IN_NAMESPACES();
  if (!fs::exists(kNginx)) GTEST_SKIP() << "needs Debian's nginx (scripts/install-deps)";
  auto daemon = start_daemon();
  ASSERT_EQ(post("/api/manifest", manifest(true)) / 100, 2);
  ASSERT_TRUE(eventually([&] { return serving(); }, kDaemonLimit, kDaemonPoll)) << state() << daemon->err();
  EXPECT_GE(nginx_processes().size(), 3u) << "a master and two workers";

  ASSERT_EQ(post("/api/services/web/stop") / 100, 2) << state();
  EXPECT_TRUE(eventually([&] { return nginx_processes().empty(); }, kDaemonLimit, kDaemonPoll))
      << "after the API's stop: " << fmt::format("{}", nginx_processes());

  ASSERT_EQ(post("/api/services/web/start") / 100, 2) << state();
  ASSERT_TRUE(eventually([&] { return serving(); }, kDaemonLimit, kDaemonPoll)) << state() << daemon->err();
  ASSERT_EQ(post("/api/manifest", manifest(false)) / 100, 2);
  EXPECT_TRUE(eventually([&] { return nginx_processes().empty(); }, kDaemonLimit, kDaemonPoll))
      << "after its removal from the manifest: " << fmt::format("{}", nginx_processes());

  ASSERT_EQ(post("/api/manifest", manifest(true)) / 100, 2);
  ASSERT_TRUE(eventually([&] { return serving(); }, kDaemonLimit, kDaemonPoll)) << state() << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(120)), 0) << daemon->err();
  EXPECT_TRUE(nginx_processes().empty()) << "after the daemon's SIGTERM: " << fmt::format("{}", nginx_processes());
}

}  // namespace
}  // namespace brindle::daemon
