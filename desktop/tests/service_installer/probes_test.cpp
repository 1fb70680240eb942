// The daemon probes against stand-in servers on 7333 (in namespaces of
// their own: see CMakeLists.txt), with a scripted front end for the
// installation: check_service_status and wait_for_daemon_healthy.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_manager.hpp"
#include "runtime/runtime.hpp"
#include "service_installer/probes.hpp"
#include "support/another_user.hpp"
#include "support/background_program.hpp"
#include "support/block_on.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using brindle::testing::HttpReply;
using brindle::testing::HttpTestServer;
using testing::FakeLog;
using testing::FakeScript;
using testing::fake_detector;

// Runs the daemon probes for real against HTTP servers in the test process or in a child run as
// another user, and judges them by two things: the result they give and the requests the server
// saw. Whether the service is installed comes from a scripted detector, so no service manager
// takes part. The calls under test are tasks, which block_on drives to their end on a Runtime made
// by the test. The servers share one fixed port, so each has to be gone before the next one binds
// it, which is why the loops make theirs anew in each round.
constexpr std::uint16_t kDaemonPort = 7333;
constexpr std::string_view kStatusPath = "/api/orchestrator/status";

// An installed service is given as Stopped, not Running, so a true second field in the status can
// only have come from the HTTP probe. The log is made here and dropped, as these tests judge
// requests, not manager calls.
ManagerDetector installed(bool yes) {
  using Kind = ServiceState::Kind;
  return fake_detector({.state = {yes ? Kind::Stopped : Kind::NotInstalled, {}}}, std::make_shared<FakeLog>());
}

// Pins both halves of the status: the detector decides the first field, and any answer from 200 to
// 299 sets the second. The 299 row holds the upper edge of that range, and 404, 500 and 503 show
// that an answer alone is not enough.
TEST(ServiceProbesTest, StatusProbesOnlyAnInstalledServiceAndAnyTwoHundredCounts) {
  struct Case {
    std::string name;
    bool installed;
    std::optional<HttpReply> reply;  // none: nothing listens on 7333
    ServiceStatus expected;
  };
  // The reply is a 200 held back for 60 seconds. A probe that waited it out would report {true,
  // true}, so the row passes only if the probe gives up by itself first.
  HttpReply stalls = HttpReply::text(200, "");
  stalls.head_delay = std::chrono::seconds(60);
  const std::vector<Case> cases = {
      {"not installed, a server answering", false, HttpReply::text(200, "{}"), {false, false}},
      {"installed, nothing listening", true, std::nullopt, {true, false}},
      {"installed, 200", true, HttpReply::text(200, "{}"), {true, true}},
      {"installed, 204", true, HttpReply::text(204, ""), {true, true}},
      {"installed, 299", true, HttpReply::text(299, ""), {true, true}},
      {"installed, 404", true, HttpReply::text(404, ""), {true, false}},
      {"installed, 500", true, HttpReply::text(500, ""), {true, false}},
      {"installed, 503", true, HttpReply::text(503, ""), {true, false}},
      {"installed, accepts and never answers", true, stalls, {true, false}},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    // Lives for one round only: its destructor frees the port for the next case, and left empty it
    // leaves nothing listening there.
    std::optional<HttpTestServer> server;
    if (c.reply) {
      server.emplace(kDaemonPort);
      server->set(std::string(kStatusPath), *c.reply);
    }
    const auto status = brindle::testing::block_on(rt, check_service_status(installed(c.installed)));
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(to_json(*status), to_json(c.expected)) << c.name;
    // The count shows what the status can't: for a service that is not installed the probe isn't
    // sent at all, and for an installed one a bad answer is not asked for a second time.
    if (server) {
      EXPECT_EQ(server->request_count(kStatusPath), c.installed ? 1u : 0u) << c.name;
    }
  }
}

TEST(ServiceProbesTest, ServerOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as nobody";
  // A fresh directory nobody may search, with a copy of the server in it:
  // the build tree may be closed to other users.
  brindle::testing::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(bin, fs::perms(0755));
  const fs::path server = bin / "brindle-test-stand-in";
  fs::copy_file(BRINDLE_STAND_IN_PATH, server);
  fs::permissions(server, fs::perms(0755));

  // The ids are numbers, so no account or group of a given name has to exist. The directories
  // above are 0755 because the new user needs search permission on each of them to reach the copy.
  brindle::testing::BackgroundProgram stand_in(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", server.native(), std::to_string(kDaemonPort), "200"},
      dir.path(), "stand-in");
  ASSERT_TRUE(stand_in.wait_for_line("ready")) << stand_in.err();
  struct stat st {};
  // The owner of /proc/PID is the user the process runs as, so this proves that the server has
  // left root before the probe is sent.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(stand_in.pid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  runtime::Runtime rt;
  const auto status = brindle::testing::block_on(rt, check_service_status(installed(true)));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ServiceStatus{true, true}));
}

// "localhost" led the probe to [::1] first: another user's server there
// answered 200 and passed for the daemon, which decided the run mode.
TEST(ServiceProbesTest, ProbeNeverAsksAnotherUsersServerOnIpv6Loopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  brindle::testing::AnotherUsersServer squatter("::1", kDaemonPort);
  ASSERT_EQ(squatter.wait_ready(), kDaemonPort) << squatter.program().err();
  runtime::Runtime rt;
  EXPECT_FALSE(brindle::testing::block_on(rt, is_daemon_healthy()));
  // Stronger than the result above: a probe that asked ::1 and then threw the answer away would
  // still fail here.
  EXPECT_EQ(squatter.requests(), std::vector<std::string>{});
}

// libcurl takes http_proxy from the environment for localhost too: the
// probe left the machine, and a proxy's answer passed for the daemon's.
TEST(ServiceProbesTest, ProbeOfTheDaemonNeverGoesThroughTheEnvironmentsProxy) {
  HttpTestServer proxy;
  // The key is the whole URL and not just its path, because a client that goes through a proxy
  // names the absolute URL in its request line. A probe sent this way would thus get a 200 and
  // look healthy.
  proxy.set(std::string(kHealthUrl), HttpReply::text(200, "{}"));
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy"};
  for (const char* name : kProxyVariables) ::setenv(name, proxy_url.c_str(), 1);
  runtime::Runtime rt;
  const bool healthy = brindle::testing::block_on(rt, is_daemon_healthy());
  // The environment belongs to the whole process, so the variables go before anything is checked
  // and no later test probes through a proxy that has ended.
  for (const char* name : kProxyVariables) ::unsetenv(name);
  EXPECT_FALSE(healthy);
  EXPECT_TRUE(proxy.requests().empty());
}

// Three 503 replies and then a 200 must cost exactly four requests: the wait neither stops at an
// unhealthy answer nor asks again after the healthy one. The second round gives no sink, which
// must change nothing but the events.
TEST(DaemonHealthWaitTest, SucceedsAtTheFirstHealthyProbe) {
  for (const bool with_events : {true, false}) {
    HttpTestServer server(kDaemonPort);
    server.set_sequence(std::string(kStatusPath), {HttpReply::text(503, ""), HttpReply::text(503, ""),
                                                   HttpReply::text(503, ""), HttpReply::text(200, "")});
    std::vector<std::pair<std::string, std::string>> events;
    std::optional<ServiceEventSink> sink;
    if (with_events) {
      sink = [&events](std::string_view event, std::string_view message) {
        events.emplace_back(std::string(event), std::string(message));
      };
    }
    runtime::Runtime rt;
    const auto waited = brindle::testing::block_on(rt, wait_for_daemon_healthy(sink));
    EXPECT_TRUE(waited) << waited.error();
    EXPECT_EQ(server.request_count(kStatusPath), 4u);
    if (with_events) {
      // One event for four probes: the wait announces itself once, not at each try.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, kHealthCheckEvent);
      EXPECT_EQ(events[0].second, kHealthCheckMessage);
      // The literals repeat the check on purpose: comparing with the constants alone would still
      // pass if the constants themselves were changed.
      EXPECT_EQ(events[0].first, "service:health_check");
      EXPECT_EQ(events[0].second, "Waiting for service to become healthy");
    }
  }
}

// The limit is a number of probes. Twenty of them within the ten seconds the text names makes one
// each half second, but only the count and the text are pinned here, not the pace.
TEST(DaemonHealthWaitTest, GivesUpAfterTwentyUnhealthyProbes) {
  HttpTestServer server(kDaemonPort);
  server.set(std::string(kStatusPath), HttpReply::text(503, ""));
  runtime::Runtime rt;
  const auto waited = brindle::testing::block_on(rt, wait_for_daemon_healthy());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), kNeverHealthy);
  EXPECT_EQ(waited.error(), "Service failed to become healthy within 10 seconds");
  EXPECT_EQ(server.request_count(kStatusPath), 20u);
}

}  // namespace
}  // namespace brindle::desktop::service_installer
