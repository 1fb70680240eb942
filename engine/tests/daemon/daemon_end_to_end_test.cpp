// The daemon end to end: a manifest posted to its API runs a binary service
// and a static site from loopback archives; a daemon killed outright leaves
// the binary service running, and the next daemon adopts it with the same PID
// and serves the site again; SIGTERM then stops everything.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "daemon/daemon_limits.hpp"
#include "support/eventually.hpp"
#include "support/background_program.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace brindle::daemon {
namespace {

using nlohmann::json;
using testing::BackgroundProgram;

// Keeps printing: its output must outlive the daemon that started it.
constexpr std::string_view kTickingService =
    "#!/bin/sh\n"
    "echo started\n"
    "while true; do echo tick; sleep 0.2; done\n";

using testing::eventually;


bool process_alive(int pid) {
  const auto stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class DaemonEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archives.set("/ticker.tar.gz", testing::HttpReply::text(
                                       200, testing::build_archive(testing::Container::TarGz,
                                                                   {testing::file("bin/server",
                                                                                  std::string(kTickingService), 0755)})));
    archives.set("/site.tar.gz",
                 testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                      {testing::file("index.html", "<h1>site</h1>")})));
    site_port = testing::closed_loopback_port();
  }

  std::unique_ptr<BackgroundProgram> start_daemon(std::string_view name) {
    auto daemon = std::make_unique<BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(),
                                 "--cache-dir", (dir / "cache").string(), "--reconcile-interval", "1s"},
        dir.path(), name);
    auto address = daemon->wait_for_line("listening 127.0.0.1:");
    EXPECT_TRUE(address) << daemon->err();
    api_port = address ? static_cast<std::uint16_t>(std::stoi(*address)) : 0;
    return daemon;
  }

  // The binary service of the manifests here: prints and is always healthy.
  json ticker() const {
    return {{"label", "Ticker"},
            {"type", "binary"},
            {"source", archives.url("/ticker.tar.gz")},
            {"binary", "bin/server"},
            {"health_check", {{"method", "exec"}, {"command", {"true"}}, {"interval", "1s"}}}};
  }

  std::string manifest() const {
    json m = {{"version", "1"},
              {"services",
               {{"ticker", ticker()},
                {"site",
                 {{"label", "Site"},
                  {"type", "static"},
                  {"source", archives.url("/site.tar.gz")},
                  {"port", site_port},
                  {"health_check", {{"method", "http"}, {"endpoint", "/index.html"}, {"interval", "1s"}}}}}}}};
    return m.dump();
  }

  std::optional<json> service(const std::string& name) const {
    auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services/" + name));
    if (answer.status != 200) return std::nullopt;
    return json::parse(answer.body, nullptr, false);
  }

  bool running_and_healthy(const std::string& name) const {
    auto s = service(name);
    return s && !s->is_discarded() && (*s)["status"]["state"] == "Running" &&
           (*s)["status"]["health"]["status"] == "healthy";
  }

  std::optional<int> pid_of(const std::string& name) const {
    auto s = service(name);
    if (!s || s->is_discarded() || !(*s)["status"]["pid"].is_number()) return std::nullopt;
    return (*s)["status"]["pid"].get<int>();
  }

  bool site_serves() const {
    auto answer = testing::http_request(testing::loopback_url(site_port, "/index.html"));
    return answer.status == 200 && answer.body == "<h1>site</h1>";
  }

  testing::TempDir dir;
  testing::HttpTestServer archives;
  std::uint16_t site_port = 0;
  std::uint16_t api_port = 0;
};

TEST_F(DaemonEndToEndTest, KilledDaemonsBinaryServiceIsAdoptedAndItsSiteServedAgain) {
  auto first = start_daemon("first");
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, manifest()};
  const auto posted = testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post);
  ASSERT_GE(posted.status, 200) << posted.body;
  ASSERT_LT(posted.status, 300) << posted.body;

  ASSERT_TRUE(eventually([&] { return running_and_healthy("ticker") && running_and_healthy("site"); }, kDaemonLimit, kDaemonPoll))
      << first->err();
  EXPECT_TRUE(site_serves());
  const auto pid = pid_of("ticker");
  ASSERT_TRUE(pid);

  const auto logs = testing::http_request(testing::loopback_url(api_port, "/api/services/ticker/logs?lines=5"));
  EXPECT_EQ(logs.status, 200);
  EXPECT_NE(logs.body.find("tick"), std::string::npos) << logs.body;

  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(), 128 + SIGKILL);
  EXPECT_FALSE(site_serves());
  // Still running and still logging with nobody of the engine left.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(process_alive(*pid));

  auto second = start_daemon("second");
  ASSERT_TRUE(eventually([&] { return running_and_healthy("ticker") && site_serves(); }, kDaemonLimit, kDaemonPoll)) << second->err();
  EXPECT_EQ(pid_of("ticker"), pid);

  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0) << second->err();
  EXPECT_TRUE(eventually([&] { return !process_alive(*pid); }, kDaemonLimit, kDaemonPoll));
  EXPECT_FALSE(site_serves());
}

// Fills the file system under `path` with one file.
void fill_up(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string block(65536, '0');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
}

// With its data disk full the daemon exited 1 right after binding the API
// ("Data directory is not writable: No space left on device"): no API for
// seconds, and the services it had started ran on unsupervised.
TEST_F(DaemonEndToEndTest, FullDataDiskStillSupervisesAndSaysWhy) {
  BRINDLE_RUN_IN_NAMESPACES();
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // The namespace run has a mount namespace of its own: the mount is gone with it.
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << errno;
  auto first = start_daemon("first");
  json m = {{"version", "1"}, {"services", {{"ticker", ticker()}}}};
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, m.dump()};
  ASSERT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post).status / 100, 2);
  ASSERT_TRUE(eventually([&] { return running_and_healthy("ticker"); }, kDaemonLimit, kDaemonPoll)) << first->err();
  const auto pid = pid_of("ticker");
  ASSERT_TRUE(pid);
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(), 128 + SIGKILL);
  fill_up(data / "filler");

  const std::string full = "Data directory is not writable: No space left on device (os error 28)";
  auto second = start_daemon("second");
  ASSERT_TRUE(eventually([&] {
    const auto ready = testing::http_request(testing::loopback_url(api_port, "/readyz"));
    return ready.status == 503 && ready.body == full + "\n";
  }, kDaemonLimit, kDaemonPoll)) << second->err();
  const auto status = testing::http_request(testing::loopback_url(api_port, "/api/orchestrator/status"));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["reconciler"]["data_dir_error"], full) << status.body;
  // The running copy is adopted, not started again beside it.
  EXPECT_TRUE(eventually([&] { return running_and_healthy("ticker"); }, kDaemonLimit, kDaemonPoll)) << second->err();
  EXPECT_EQ(pid_of("ticker"), pid);
  m["version"] = "2";
  testing::HttpAsk refused{"POST", {"Content-Type: application/json"}, m.dump()};
  const auto posted = testing::http_request(testing::loopback_url(api_port, "/api/manifest"), refused);
  EXPECT_EQ(posted.status, 503);
  EXPECT_EQ(json::parse(posted.body)["error"], full) << posted.body;
  EXPECT_EQ(json::parse(testing::http_request(testing::loopback_url(api_port, "/api/manifest")).body)["version"], "1");

  std::filesystem::remove(data / "filler");
  EXPECT_TRUE(eventually([&] {
    return testing::http_request(testing::loopback_url(api_port, "/readyz")).status == 200;
  }, kDaemonLimit, kDaemonPoll)) << second->err();
  const auto after = testing::http_request(testing::loopback_url(api_port, "/api/orchestrator/status"));
  EXPECT_FALSE(json::parse(after.body)["reconciler"].contains("data_dir_error")) << after.body;
  EXPECT_EQ(pid_of("ticker"), pid);
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0) << second->err();
}

// A disk that filled while the daemon ran went unnoticed: /readyz stayed 200,
// a posted manifest got 400 "Failed to commit transaction: database or disk
// is full", and a crash-looper was started again and again only to be ended
// for want of its marker.
TEST_F(DaemonEndToEndTest, DiskThatFillsWhileTheDaemonRunsIsNoticed) {
  BRINDLE_RUN_IN_NAMESPACES();
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << errno;
  // Counts its starts outside the full disk.
  const auto starts = dir / "looper-starts";
  archives.set("/looper.tar.gz",
               testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                    {testing::file("bin/server",
                                                                                   "#!/bin/sh\necho x >> \"$1\"\nexit 1\n",
                                                                                   0755)})));
  auto daemon = start_daemon("filling");
  json m = {{"version", "1"},
            {"services",
             {{"ticker", ticker()},
              {"looper",
               {{"label", "Looper"},
                {"type", "binary"},
                {"source", archives.url("/looper.tar.gz")},
                {"binary", "bin/server"},
                {"args", {starts.string()}},
                {"restart", {{"mode", "always"}, {"delay", "1s"}, {"max_delay", "1s"}}}}}}}};
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, m.dump()};
  ASSERT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post).status / 100, 2);
  ASSERT_TRUE(eventually([&] { return running_and_healthy("ticker") && std::filesystem::exists(starts); },
                         kDaemonLimit, kDaemonPoll))
      << daemon->err();
  const auto pid = pid_of("ticker");
  ASSERT_TRUE(pid);

  fill_up(data / "filler");
  // At once: the post may be the first write to meet the full disk.
  const std::string full = "Data directory is not writable: No space left on device (os error 28)";
  m["version"] = "2";
  testing::HttpAsk refused{"POST", {"Content-Type: application/json"}, m.dump()};
  const auto posted = testing::http_request(testing::loopback_url(api_port, "/api/manifest"), refused);
  EXPECT_EQ(posted.status, 503) << posted.body;
  EXPECT_EQ(json::parse(posted.body, nullptr, false)["error"], full) << posted.body;
  const auto ready = testing::http_request(testing::loopback_url(api_port, "/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, full + "\n");
  const auto status = testing::http_request(testing::loopback_url(api_port, "/api/orchestrator/status"));
  EXPECT_EQ(json::parse(status.body)["reconciler"]["data_dir_error"], full) << status.body;

  // The looper is left alone: once a cycle has said so, no start follows.
  const auto line_count = [&] {
    const auto text = testing::read_file(starts);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto refusals = [&] {
    const std::string said = "Not starting service 'looper'";
    const auto output = daemon->out() + daemon->err();
    std::size_t n = 0;
    for (auto at = output.find(said); at != std::string::npos; at = output.find(said, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusals() >= 1; }, kDaemonLimit, kDaemonPoll)) << daemon->err();
  const auto started = line_count();
  const auto refused_before = refusals();
  ASSERT_TRUE(eventually([&] { return refusals() >= refused_before + 2; }, kDaemonLimit, kDaemonPoll))
      << daemon->err();
  EXPECT_EQ(line_count(), started);
  EXPECT_TRUE(running_and_healthy("ticker"));
  EXPECT_EQ(pid_of("ticker"), pid);

  std::filesystem::remove(data / "filler");
  EXPECT_TRUE(eventually([&] {
    return testing::http_request(testing::loopback_url(api_port, "/readyz")).status == 200;
  }, kDaemonLimit, kDaemonPoll)) << daemon->err();
  EXPECT_TRUE(eventually([&] { return line_count() > started; }, kDaemonLimit, kDaemonPoll)) << daemon->err();
  EXPECT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), refused).status / 100, 2);
  EXPECT_EQ(pid_of("ticker"), pid);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(60)), 0) << daemon->err();
}

// A service that printed and ended while the disk was full left a log that
// ended at a cut line, and nothing said that the rest was lost: the relay
// exited without its notice.
TEST_F(DaemonEndToEndTest, LinesDroppedByAServiceThatEndedOnAFullDiskAreSaid) {
  BRINDLE_RUN_IN_NAMESPACES();
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << errno;
  // Prints a burst once told to, outside the full disk, then crashes.
  const auto go = dir / "go";
  archives.set("/burst.tar.gz",
               testing::HttpReply::text(
                   200, testing::build_archive(
                            testing::Container::TarGz,
                            {testing::file("bin/server",
                                           "#!/bin/sh\necho ready\nwhile [ ! -e \"$1\" ]; do sleep 0.1; done\n"
                                           "i=0; while [ $i -lt 5000 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 1\n",
                                           0755)})));
  auto daemon = start_daemon("burst");
  json m = {{"version", "1"},
            {"services",
             {{"burst",
               {{"label", "Burst"},
                {"type", "binary"},
                {"source", archives.url("/burst.tar.gz")},
                {"binary", "bin/server"},
                {"args", {go.string()}},
                {"restart", {{"mode", "never"}}}}}}}};
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, m.dump()};
  ASSERT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post).status / 100, 2);
  const auto log = data / "services" / "burst" / "stdout.log";
  ASSERT_TRUE(eventually([&] { return testing::read_file(log) == "ready\n"; }, kDaemonLimit, kDaemonPoll))
      << daemon->err();

  testing::fill_file_system(data / "filler");
  testing::write_file(go, "");
  // Kept by the engine and listed with the log while the log cannot take it.
  const auto notices = [&] {
    const auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services/burst/logs?lines=10000"));
    std::vector<std::string> out;
    const auto page = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || page.is_discarded()) return out;
    for (const auto& entry : page["data"]) {
      const auto message = entry["message"].get<std::string>();
      if (message.starts_with("[brindle-log-relay] ")) out.push_back(message);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return notices().size() == 1; }, kDaemonLimit, kDaemonPoll)) << daemon->err();
  const std::string notice = notices().front();
  EXPECT_TRUE(notice.ends_with(" lines dropped: No space left on device (os error 28)")) << notice;
  EXPECT_EQ(testing::read_file(log).find("[brindle-log-relay]"), std::string::npos);

  // Into the log once it takes writes, and listed once.
  std::filesystem::remove(data / "filler");
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).ends_with(notice + "\n"); }, kDaemonLimit, kDaemonPoll))
      << daemon->err();
  EXPECT_EQ(notices(), std::vector<std::string>{notice})
      << daemon->err();
  const auto text = testing::read_file(log);
  const auto dropped = std::stoul(notice.substr(std::string_view("[brindle-log-relay] ").size()));
  std::size_t kept = 0;
  for (std::size_t at = text.find("line "); at != std::string::npos; at = text.find("line ", at + 1)) ++kept;
  // A line cut short counts among the dropped ones, and shows here too.
  EXPECT_GE(kept + dropped, 5000u);
  EXPECT_LE(kept + dropped, 5001u);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(60)), 0) << daemon->err();
}

TEST_F(DaemonEndToEndTest, SigtermDuringASlowDownloadEndsTheDaemon) {
  auto slow = testing::HttpReply::text(200, "never sent in time");
  slow.head_delay = std::chrono::seconds(120);
  archives.set("/slow.tar.gz", slow);
  auto daemon = start_daemon("slow");
  json m = {{"version", "1"},
            {"services",
             {{"slow",
               {{"label", "Slow"}, {"type", "binary"}, {"source", archives.url("/slow.tar.gz")}, {"binary", "bin/server"}}}}}};
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, m.dump()};
  ASSERT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post).status / 100, 2);
  // The download has begun once the service's cache directory exists.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "cache" / "services" / "slow"); }, kDaemonLimit, kDaemonPoll))
      << daemon->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->err();
}

}  // namespace
}  // namespace brindle::daemon
