// The daemon's own descriptors: the API's and a static site's listening
// sockets had no close-on-exec flag (fdinfo flags 04002), so between a fork
// and the launcher's close of every descriptor, and in any program started
// another way (a health check's command), a child held the daemon's ports.
// Read from /proc while the daemon serves, probes and logs.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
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
using namespace std::chrono_literals;

constexpr std::uint16_t kWatchedSitePort = 18080;
// Long enough for several probes of each kind, and their children.
constexpr auto kWatched = 4s;

// "tcp 0100007F:1F90 0A" (local address, state) for a socket's inode, from
// the kernel's tables: which socket a descriptor is.
std::string socket_kind(int pid, const std::string& link) {
  const auto open = link.find('[');
  if (!link.starts_with("socket:") || open == std::string::npos) return {};
  const auto inode = link.substr(open + 1, link.size() - open - 2);
  for (const char* table : {"tcp", "tcp6", "udp", "unix", "netlink"}) {
    std::istringstream lines(testing::read_file(fmt::format("/proc/{}/net/{}", pid, table)));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      const bool inet = std::string_view(table).starts_with("tcp") || std::string_view(table) == "udp";
      const std::size_t at = inet ? 9 : std::string_view(table) == "unix" ? 6 : 8;
      if (f.size() > at && f[at] == inode) return fmt::format(" {} {}", table, inet ? f[1] + " " + f[3] : line);
    }
  }
  return {};
}

// Each descriptor of `pid` from `first` up that lacks O_CLOEXEC, with what it is.
std::map<int, std::string> inheritable_descriptors(int pid, int first = 3) {
  std::map<int, std::string> out;
  const auto fd_dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd < first) continue;
    // A descriptor closed meanwhile has no fdinfo any more.
    const auto info = testing::read_file(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;
    const long flags = std::stol(info.substr(at + 6), nullptr, 8);
    if ((flags & O_CLOEXEC) != 0) continue;
    std::error_code link_ec;
    const auto link = fs::read_symlink(entry.path(), link_ec).string();
    out[fd] = fmt::format("{} (flags 0{:o}){}", link, flags, socket_kind(pid, link));
  }
  return out;
}

std::string listed(const std::map<int, std::string>& fds) {
  std::string text;
  for (const auto& [fd, what] : fds) text += fmt::format("\n  {}: {}", fd, what);
  return text;
}

TEST(DaemonDescriptorsTest, EveryDaemonDescriptorIsCloseOnExec) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir dir;
  testing::HttpTestServer archives;
  archives.set("/ticker.tar.gz",
               testing::HttpReply::text(
                   200, testing::build_archive(testing::Container::TarGz,
                                               {testing::file("bin/server", "#!/bin/sh\nwhile true; do echo tick; sleep 0.2; done\n", 0755)})));
  archives.set("/site.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                                   {testing::file("index.html", "<h1>site</h1>")})));
  const json manifest = {
      {"version", "1"},
      {"services",
       {{"ticker",
         {{"label", "Ticker"},
          {"type", "binary"},
          {"source", archives.url("/ticker.tar.gz")},
          {"binary", "bin/server"},
          {"health_check", {{"method", "exec"}, {"command", {"true"}}, {"interval", "1s"}}}}},
        {"site",
         {{"label", "Site"},
          {"type", "static"},
          {"source", archives.url("/site.tar.gz")},
          {"port", kWatchedSitePort},
          {"health_check", {{"method", "http"}, {"endpoint", "/index.html"}, {"interval", "1s"}}}}}}}};

  // What this test's own callers left open would pass on to the daemon,
  // which did not open it.
  ASSERT_EQ(::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), 0);
  testing::BackgroundProgram daemon(
      BRINDLED_PATH,
      {"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(), "--cache-dir",
       (dir / "cache").string(), "--reconcile-interval", "1s"},
      dir.path(), "daemon");
  const auto address = daemon.wait_for_line("listening 127.0.0.1:");
  ASSERT_TRUE(address) << daemon.err();
  const auto api_port = static_cast<std::uint16_t>(std::stoi(*address));

  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, manifest.dump()};
  const auto posted = testing::http_request(testing::loopback_url(api_port, "/api/manifest"), post);
  ASSERT_EQ(posted.status / 100, 2) << posted.body;
  auto healthy = [&](const std::string& name) {
    const auto answer = testing::http_request(testing::loopback_url(api_port, "/api/services/" + name));
    const auto s = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && !s.is_discarded() && s["status"]["state"] == "Running" &&
           s["status"]["health"]["status"] == "healthy";
  };
  ASSERT_TRUE(testing::eventually([&] { return healthy("ticker") && healthy("site"); }, kDaemonLimit, kDaemonPoll))
      << daemon.err();
  // A connection of the API's kept open, and one of the site's.
  const auto logs = testing::http_request(testing::loopback_url(api_port, "/api/services/ticker/logs?lines=5"));
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(testing::http_request(testing::loopback_url(kWatchedSitePort, "/index.html")).status, 200);

  // Scanned again and again: probes and their children hold descriptors
  // briefly.
  std::map<int, std::string> seen;
  for (const auto end = std::chrono::steady_clock::now() + kWatched; std::chrono::steady_clock::now() < end;) {
    for (auto& [fd, what] : inheritable_descriptors(daemon.pid())) seen.emplace(fd, what);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen.empty()) << "descriptors of the daemon without close-on-exec:" << listed(seen);
  // The ticker's log relay: beyond the descriptors the engine hands it (up
  // to 4), its log files.
  int relays = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = testing::read_file(entry.path() / "cmdline");
    if (!std::string_view(cmdline.c_str()).ends_with("brindle-log-relay")) continue;
    ++relays;
    const auto relay_fds = inheritable_descriptors(std::stoi(name), 5);
    EXPECT_TRUE(relay_fds.empty()) << "descriptors of the log relay without close-on-exec:" << listed(relay_fds);
  }
  EXPECT_EQ(relays, 1);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
}

// The tests' own HTTP server listened on a socket without close-on-exec:
// every program a test started (and the web processes of a desktop
// application) held the port, so a second server on it in the same test
// failed with "Address already in use" after the first had closed.
TEST(TestServerDescriptorsTest, ProgramsATestStartsHoldNoneOfItsServersSockets) {
  testing::TempDir dir;
  testing::HttpTestServer server;
  server.set("/", testing::HttpReply::text(200, "ok"));
  // A connection held open: the server's accepted socket exists meanwhile.
  testing::RawConnection connection(server.port());
  ASSERT_TRUE(connection.get("/").has_value());
  testing::BackgroundProgram program("/bin/sleep", {"30"}, dir.path(), "sleep");
  ASSERT_GT(program.pid(), 0);
  // Read before the exec has happened would show this process's own table.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", program.pid()), ec) == "/usr/bin/sleep";
  }));
  std::map<int, std::string> sockets;
  for (auto& [fd, what] : inheritable_descriptors(program.pid())) {
    if (what.starts_with("socket:")) sockets.emplace(fd, what);
  }
  EXPECT_TRUE(sockets.empty()) << listed(sockets);
}

}  // namespace
}  // namespace brindle::daemon
