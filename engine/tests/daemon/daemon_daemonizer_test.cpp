// Debian's nginx at its default (`daemon on`): its master forks, the child
// calls setsid and the first process exits 0. The daemon shows it Running
// with its health probed, and each of its stops (the API's, a removal from
// the manifest, the daemon's own SIGTERM) leaves no nginx behind.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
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

// A start script that daemonizes: the copy it leaves (a sleep in a session
// of its own, with an empty environment when `clears_environment`) writes
// its PID to forked.pid in the service's directory; the script itself exits
// once the file "release" appears there.
std::string forker(bool clears_environment) {
  return fmt::format(
      "#!/bin/sh\n"
      "({}setsid sh -c 'echo $$ > forked.pid.new && mv forked.pid.new forked.pid && exec sleep 1000' &)\n"
      "while [ ! -e release ]; do sleep 0.1; done\n"
      "exit 0\n",
      clears_environment ? "env -i PATH=/usr/bin:/bin " : "");
}

// Every live process in this PID namespace whose command line `matches`.
std::vector<int> live_processes(const std::function<bool(const std::string& comm, const std::string& cmdline)>& matches) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testing::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;
    if (matches(stat.substr(open + 1, close - open - 1), testing::read_file(entry.path() / "cmdline"))) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Every live nginx process in this PID namespace.
std::vector<int> nginx_processes() {
  return live_processes([](const std::string& comm, const std::string&) { return comm == "nginx"; });
}

// The copies forker() left running.
std::vector<int> forked_copies() {
  using namespace std::string_literals;
  return live_processes([](const std::string&, const std::string& cmdline) { return cmdline == "sleep\0"s "1000\0"s; });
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
    for (const bool clears : {false, true}) {
      archives.set(clears ? "/clean-forker.tar.gz" : "/forker.tar.gz",
                   testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                        {testing::file("bin/server", forker(clears), 0755)})));
    }
  }

  std::unique_ptr<BackgroundProgram> start_daemon(std::string_view name = "daemon", std::string_view interval = "1s") {
    auto daemon = std::make_unique<BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (base / "data").string(),
                                 "--cache-dir", (base / "cache").string(), "--reconcile-interval", std::string(interval)},
        base, name);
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

  std::string state(const std::string& name = "web") const {
    return testing::http_request(testing::loopback_url(api_port, "/api/services/" + name)).body;
  }

  // forker() as the service "worker", restarted one second after a failure.
  std::string forker_manifest(bool clears_environment) const {
    json services = {{"worker",
                      {{"label", "Worker"},
                       {"type", "binary"},
                       {"source", archives.url(clears_environment ? "/clean-forker.tar.gz" : "/forker.tar.gz")},
                       {"binary", "bin/server"},
                       {"shutdown_timeout", "5s"},
                       {"restart", {{"delay", "1s"}}},
                       {"health_check", {{"method", "exec"}, {"command", {"true"}}, {"interval", "1s"}}}}}};
    return json{{"version", "1"}, {"services", services}}.dump();
  }

  fs::path worker_dir() const { return base / "data" / "services" / "worker"; }

  json worker_marker() const { return json::parse(testing::read_file(worker_dir() / "instance.json"), nullptr, false); }

  // The PID its marker records for the worker's started process.
  int worker_leader() const {
    auto marker = worker_marker();
    if (marker.is_discarded() || !marker["process"]["pid"].is_number()) return 0;
    return marker["process"]["pid"].get<int>();
  }

  // The worker's status, once its health check has run `checks` more times
  // (its last check's time changing) while it stays Running.
  std::optional<json> worker_after_checks(int checks) const {
    std::string last;
    int seen = 0;
    std::optional<json> status;
    const bool done = eventually([&] {
      auto s = json::parse(state("worker"), nullptr, false);
      if (s.is_discarded() || s["status"]["state"] != "Running" || s["status"]["health"]["status"] != "healthy") return false;
      const std::string at = s["status"]["health"]["last_check"].dump();
      if (at != last) {
        last = at;
        ++seen;
      }
      status = s;
      return seen > checks;
    }, kDaemonLimit, kDaemonPoll);
    if (!done) return std::nullopt;
    return status;
  }

  testing::TempDir dir;
  fs::path base = dir.path();  // the daemon's data, cache and output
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

// On leaving the scope, SIGKILL to every copy of forker() still running: a
// failed case leaves none to the next.
struct EndCopies {
  ~EndCopies() {
    for (int pid : forked_copies()) ::kill(pid, SIGKILL);
  }
};

// A daemon killed in the moments after a daemonizing service started, before
// any pass had followed what it left, lost that copy: it was no longer the
// engine's child nor in the marker, so the next daemon found the recorded
// leader dead and started a second copy beside it. Killed once the leader
// has ended, or while it still runs; a copy that cleared its environment is
// known only by the marker, which then records it as its leader ends (a
// daemon killed before that cannot tell it).
TEST_F(DaemonDaemonizerTest, DaemonKilledBeforeItFollowedTheCopyNeverStartsASecondOne) {
  struct Case {
    const char* name;
    bool leader_ends_first;
    bool clears_environment;
  };
  const Case cases[] = {
      {"killed once its leader ended", true, false},
      {"killed while its leader ran", false, false},
      {"killed once its leader ended, the copy's environment cleared", true, true},
  };
  BRINDLE_RUN_IN_NAMESPACES();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EndCopies end_copies;
    base = dir / fmt::format("case-{}", i);
    fs::create_directories(base);
    {
      // No pass of its own after the start: only the start on request runs.
      auto first = start_daemon("first", "1h");
      ASSERT_EQ(post("/api/manifest", forker_manifest(c.clears_environment)) / 100, 2);
      fs::create_directories(worker_dir());
      if (c.leader_ends_first) testing::write_file(worker_dir() / "release", "");
      ASSERT_EQ(post("/api/services/worker/start") / 100, 2) << state("worker") << first->err();
      ASSERT_TRUE(eventually([&] { return fs::exists(worker_dir() / "forked.pid"); }, kDaemonLimit, kDaemonPoll))
          << "awaited the copy's PID file; " << state("worker");
      const int leader = worker_leader();
      ASSERT_NE(leader, 0);
      if (c.leader_ends_first) {
        ASSERT_TRUE(eventually([&] { return !fs::exists(fmt::format("/proc/{}/cmdline", leader)) ||
                                            testing::read_file(fmt::format("/proc/{}/cmdline", leader)).empty(); },
                               kDaemonLimit, kDaemonPoll))
            << "awaited the end of the leader " << leader;
      }
      if (c.clears_environment) {
        ASSERT_TRUE(eventually([&] { return worker_marker()["process"].contains("followed"); }, kDaemonLimit,
                               kDaemonPoll))
            << "awaited the copy in the marker, with no pass to record it: " << worker_marker().dump();
      }
      first->signal(SIGKILL);
      ASSERT_EQ(first->wait(), 128 + SIGKILL);
      if (!c.leader_ends_first) testing::write_file(worker_dir() / "release", "");
    }
    const int copy = std::stoi(testing::read_file(worker_dir() / "forked.pid"));
    ASSERT_EQ(forked_copies(), std::vector<int>{copy});

    auto second = start_daemon("second");
    // Adopted and followed, and still so after the restart delay has passed.
    const auto status = worker_after_checks(3);
    ASSERT_TRUE(status) << state("worker") << second->err();
    EXPECT_EQ((*status)["status"]["restart"]["count"], 0) << status->dump();
    EXPECT_EQ(forked_copies(), std::vector<int>{copy}) << status->dump();

    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(std::chrono::seconds(120)), 0) << second->err();
    EXPECT_EQ(forked_copies(), std::vector<int>{}) << "after the daemon's SIGTERM";
  }
}

}  // namespace
}  // namespace brindle::daemon
