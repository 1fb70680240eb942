// The daemon short of descriptors: under a limit of 1,024 (a desktop
// session's), seven services, then a thousand idle clients (from ten hosts)
// that each sent half a request head to the static site's public port and
// hold it for 8 s.
// Once, the next discovery pass could not open the markers, set all seven
// aside as corrupt and lost every service; /livez hung, and every failed
// accept wrote a warning.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
#include "utils/http_server/server.hpp"

namespace brindle::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kSessionLimit = 1024;
constexpr int kFlood = 1000;
constexpr int kFloodHosts = 10;
constexpr auto kFloodHeld = 8s;
constexpr std::string_view kHalfHead = "GET / HTTP/1.1\r\nHost: x\r\nX-a: ";
constexpr std::uint16_t kSitePort = 18080;
constexpr std::uint16_t kFirstListenerPort = 18001;
constexpr int kListeners = 5;

using testing::eventually;


std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sets this process's descriptor limit for the programs it starts next;
// being root, the test may restore a higher hard limit afterwards.
class ChildDescriptorLimit {
 public:
  ChildDescriptorLimit(rlim_t soft, rlim_t hard) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{soft, hard};
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ChildDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// From 127.0.0.<from_host>: loopback as another host.
int connect_to(std::uint16_t port, std::uint8_t from_host = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && from_host != 1) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xffffff00u) | from_host);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class DaemonFloodTest : public ::testing::Test {
 protected:
  std::unique_ptr<testing::BackgroundProgram> start_daemon(rlim_t soft, rlim_t hard) {
    ChildDescriptorLimit limit(soft, hard);
    EXPECT_TRUE(limit.ok());
    auto daemon = std::make_unique<testing::BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(),
                                 "--cache-dir", (dir / "cache").string(), "--reconcile-interval", "1s"},
        dir.path(), "daemon");
    auto address = daemon->wait_for_line("listening 127.0.0.1:");
    EXPECT_TRUE(address) << daemon->err();
    api_port = address ? static_cast<std::uint16_t>(std::stoi(*address)) : 0;
    return daemon;
  }

  std::string manifest() {
    // Checks that need no port: the listeners never answer, and the site
    // cannot while the flood holds all its connections.
    const json check = {{"method", "exec"}, {"command", {"true"}}, {"interval", "1s"}};
    json services = json::object();
    auto archive_of = [&](const std::string& name, const std::string& script) {
      archives.set("/" + name + ".tar.gz",
                   testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                        {testing::file("bin/server", script, 0755)})));
      return archives.url("/" + name + ".tar.gz");
    };
    for (int i = 0; i < kListeners; ++i) {
      const auto name = fmt::format("listener{}", i);
      const auto port = static_cast<std::uint16_t>(kFirstListenerPort + i);
      services[name] = {{"label", name},
                        {"type", "binary"},
                        {"source", archive_of(name, fmt::format("#!/bin/sh\nexec {} {}\n", BRINDLE_LISTENER_PATH, port))},
                        {"binary", "bin/server"},
                        {"port", port},
                        {"health_check", check}};
    }
    services["idle"] = {{"label", "Idle"},
                        {"type", "binary"},
                        {"source", archive_of("idle", "#!/bin/sh\nexec sleep 1000\n")},
                        {"binary", "bin/server"},
                        {"health_check", check}};
    archives.set("/site.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                                     {testing::file("index.html", "<h1>site</h1>")})));
    services["site"] = {{"label", "Site"},
                        {"type", "static"},
                        {"source", archives.url("/site.tar.gz")},
                        {"port", kSitePort},
                        {"health_check", check}};
    return json{{"version", "1"}, {"services", services}}.dump();
  }

  std::optional<json> services() const {
    auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services"));
    if (answer.status != 200) return std::nullopt;
    auto parsed = json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // Each service's state and PID (-1 without one), when the list answers.
  std::map<std::string, std::pair<std::string, long>> states() const {
    std::map<std::string, std::pair<std::string, long>> out;
    auto list = services();
    if (!list) return out;
    for (const auto& s : (*list)["data"]) {
      const auto& status = s["status"];
      out[s["name"].get<std::string>()] = {status["state"].get<std::string>(),
                                           status["pid"].is_number() ? status["pid"].get<long>() : -1};
    }
    return out;
  }

  bool all_running() const {
    const auto now = states();
    return now.size() == kListeners + 2 &&
           std::all_of(now.begin(), now.end(), [](const auto& s) { return s.second.first == "Running"; });
  }

  bool livez() const { return testing::http_request(testing::loopback_url(api_port, "/livez")).status == 200; }

  std::vector<fs::path> set_aside_markers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir / "data", ec)) {
      if (e.path().filename().string().starts_with("instance.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir dir;
  testing::HttpTestServer archives;
  std::uint16_t api_port = 0;
};

TEST_F(DaemonFloodTest, HalfOpenFloodOnASiteKeepsEveryService) {
  BRINDLE_RUN_IN_NAMESPACES();
  // The flood's own descriptors are the test's, far above the daemon's.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(kFlood + 100));

  auto daemon = start_daemon(kSessionLimit, kSessionLimit);
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, manifest()};
  const auto posted = testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post);
  ASSERT_EQ(posted.status / 100, 2) << posted.body;
  ASSERT_TRUE(eventually([&] { return all_running(); }, kDaemonLimit, kDaemonPoll)) << daemon->err();
  const auto before = states();

  // From ten hosts, each below its share of the site's connections.
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connect_to(kSitePort, static_cast<std::uint8_t>(2 + i % kFloodHosts));
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
    ASSERT_EQ(::send(fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kHalfHead.size()));
  }
  int probes = 0;
  int unanswered = 0;
  for (const auto end = std::chrono::steady_clock::now() + kFloodHeld; std::chrono::steady_clock::now() < end;) {
    ++probes;
    if (!livez()) ++unanswered;
    std::this_thread::sleep_for(200ms);
  }
  for (const int fd : flood) ::close(fd);
  EXPECT_EQ(unanswered, 0) << "of " << probes << " probes of /livez";

  // A few discovery passes after the flood.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(livez());
  EXPECT_TRUE(set_aside_markers().empty());
  EXPECT_EQ(states(), before);
  const auto site = testing::http_request(testing::loopback_url(kSitePort, "/index.html"));
  EXPECT_EQ(site.status, 200);

  const std::string address = fmt::format("0.0.0.0:{}", kSitePort);
  const auto cap = utils::http_server::connection_share(kSessionLimit);
  const auto again = utils::http_server::accepting_again(address);
  EXPECT_TRUE(eventually([&] { return occurrences(daemon->err() + daemon->out(), again) == 1; }, kDaemonLimit, kDaemonPoll));
  const auto log = daemon->err() + daemon->out();
  EXPECT_EQ(occurrences(log, utils::http_server::at_connection_cap(address, cap)), 1u) << log;
  EXPECT_EQ(occurrences(log, "Accepting a connection on"), 0u) << log;
  EXPECT_EQ(occurrences(log, "Failed to read marker file"), 0u) << log;

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
}

// Idle connections from one host to a static site took every connection
// slot; the site's own health probe waited behind them, the site was judged
// unhealthy and restarted (13 restarts in 13 floods). The flood comes from
// 127.0.0.1 here, the probe's own address.
TEST_F(DaemonFloodTest, FloodOfIdleConnectionsToASiteLeavesRoomForItsHealthProbe) {
  BRINDLE_RUN_IN_NAMESPACES();
  // A low limit, so that a few connections reach the site's cap.
  constexpr rlim_t kLowLimit = 300;
  const std::size_t cap = utils::http_server::connection_share(kLowLimit);
  auto daemon = start_daemon(kLowLimit, kLowLimit);
  archives.set("/site.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                                   {testing::file("index.html", "<h1>site</h1>")})));
  const json check = {{"method", "http"}, {"endpoint", "/index.html"}, {"interval", "1s"}, {"timeout", "1s"}, {"retries", 2}};
  const json m = {{"version", "1"},
                  {"services",
                   {{"site",
                     {{"label", "Site"},
                      {"type", "static"},
                      {"source", archives.url("/site.tar.gz")},
                      {"port", kSitePort},
                      {"health_check", check}}}}}};
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, m.dump()};
  ASSERT_EQ(testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post).status / 100, 2);
  auto site = [&]() -> std::optional<json> {
    const auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services/site"));
    auto parsed = json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || parsed.is_discarded()) return std::nullopt;
    return parsed["status"];
  };
  auto healthy = [&] {
    const auto s = site();
    return s && (*s)["state"] == "Running" && (*s)["health"]["status"] == "healthy";
  };
  ASSERT_TRUE(eventually(healthy, kDaemonLimit, kDaemonPoll)) << daemon->err();

  // As many as the site took before; held for less than its head timeout.
  std::vector<int> flood;
  for (std::size_t i = 0; i < cap; ++i) {
    const int fd = connect_to(kSitePort);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
    (void)::send(fd, kHalfHead.data(), kHalfHead.size(), MSG_NOSIGNAL);
  }
  int samples = 0;
  int unhealthy = 0;
  for (const auto end = std::chrono::steady_clock::now() + kFloodHeld; std::chrono::steady_clock::now() < end;) {
    ++samples;
    if (!healthy()) ++unhealthy;
    std::this_thread::sleep_for(200ms);
  }
  for (const int fd : flood) ::close(fd);
  EXPECT_EQ(unhealthy, 0) << "of " << samples << " samples of the site's health";
  const auto after = site();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["restart"]["count"], 0) << after->dump();
  EXPECT_EQ(testing::http_request(testing::loopback_url(kSitePort, "/index.html")).status, 200);

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
}

// A session's soft limit of 1,024 is what the daemon is started with; the
// hard limit above it is what it may take.
TEST_F(DaemonFloodTest, DaemonRaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the hard limit leaves no room to raise";
  auto daemon = start_daemon(kSessionLimit, 4096);
  const auto limits = testing::read_file(fmt::format("/proc/{}/limits", daemon->pid()));
  EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos) << limits;
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
}

}  // namespace
}  // namespace brindle::daemon
