// The engine daemon's user service end to end: the fake systemctl runs the
// real brindled from the unit that install wrote, on 7333 (in namespaces of
// their own: see CMakeLists.txt).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_systemd.hpp"
#include "runtime/runtime.hpp"
#include "serve.hpp"
#include "service_installer/operations.hpp"
#include "service_installer/probes.hpp"
#include "support/block_on.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using brindle::testing::block_on;
using testing::FakeSystemd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed probe is reported without ending the test, and a default status stands in for the
// answer. The expectation in here is what reveals the failure when the caller compares with a
// status of two false values.
ServiceStatus status_of(runtime::Runtime& rt, const FakeSystemd& systemd) {
  auto status = block_on(rt, check_service_status(systemd.detector()));
  EXPECT_TRUE(status) << status.error();
  return status.value_or(ServiceStatus{});
}

// Searches the whole log written so far, so a text that appeared once keeps matching. A wait for a
// message is meaningful only if it could not have been logged before.
bool logged(const FakeSystemd& systemd, std::string_view text) {
  return systemd.daemon_log().find(text) != std::string::npos;
}

// Walks through the life of the service and asks for the status after each change. The fake's
// record of calls at the end also shows which systemctl commands each operation costs.
TEST(DaemonServiceFlowTest, InstallStartWaitStopUninstall) {
  FakeSystemd systemd;
  runtime::Runtime rt;
  const fs::path program = systemd.copy_program(BRINDLED_PATH);
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{false, false}));

  auto done = block_on(rt, install_daemon_service(program, systemd.detector()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{true, false}));
  done = block_on(rt, start_daemon_service(systemd.detector()));
  ASSERT_TRUE(done) << done.error();
  // A successful start says that systemctl accepted the command, not that the daemon listens yet.
  // The wait comes before the next status so that "running" does not depend on timing.
  done = block_on(rt, wait_for_daemon_healthy());
  ASSERT_TRUE(done) << done.error() << "\n" << systemd.daemon_log();
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{true, true}));
  EXPECT_TRUE(logged(systemd, "listening 127.0.0.1:7333"));
  EXPECT_TRUE(fs::exists(systemd.data_dir() / "brindle.db"));

  done = block_on(rt, stop_daemon_service(systemd.detector()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{true, false}));
  done = block_on(rt, uninstall_daemon_service(systemd.detector()));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{false, false}));

  // The match is exact in order and number. The five "show" calls come from the five uses of
  // status_of; the wait for health adds none. Install reloads before it enables, so that systemd
  // knows the new unit, and uninstall reloads after it has disabled the old one.
  const std::string show = "--user show -p LoadState -p ActiveState -p SubState com.qdx.brindle.service";
  EXPECT_THAT(systemd.calls(),
              ElementsAre(show, "--user daemon-reload", "--user enable com.qdx.brindle.service", show,
                          "--user start com.qdx.brindle.service", show, "--user stop com.qdx.brindle.service", show,
                          "--user disable com.qdx.brindle.service", "--user daemon-reload", show));
}

// While the application's own API holds 7333 the daemon neither fails into
// restarts nor builds an engine beside the embedded one; it takes the port
// over once it is free.
TEST(DaemonServiceFlowTest, DaemonStartedWhileThePortIsHeldTakesItOverOnceFree) {
  FakeSystemd systemd;
  runtime::Runtime rt;
  // Holds the port before the daemon is started. The optional lets the test destroy the server,
  // and so free the port, at a chosen moment in the middle.
  std::optional<brindle::testing::HttpTestServer> embedded(7333);
  embedded->set("/api/orchestrator/status", brindle::testing::HttpReply::text(200, "{}"));

  ASSERT_TRUE(block_on(rt, install_daemon_service(systemd.copy_program(BRINDLED_PATH), systemd.detector())));
  ASSERT_TRUE(block_on(rt, start_daemon_service(systemd.detector())));
  // Built from the daemon's own format constant, so the test follows a change of its wording.
  const std::string waiting = fmt::format(fmt::runtime(daemon::kWaitingForAddress), "127.0.0.1:7333", "");
  ASSERT_TRUE(brindle::testing::eventually([&] { return logged(systemd, waiting); })) << systemd.daemon_log();
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{true, true}));  // the embedded API answers
  // The data directory is still missing while the daemon waits, which shows that it has not begun
  // to build its engine there.
  EXPECT_FALSE(fs::exists(systemd.data_dir()));
  // Checked here and again after the takeover: a count still at 1 means that the process that
  // waited is the one that later listens, not a relaunched one.
  EXPECT_EQ(systemd.launches(), 1u);

  embedded.reset();
  ASSERT_TRUE(brindle::testing::eventually([&] { return logged(systemd, "listening 127.0.0.1:7333"); }))
      << systemd.daemon_log();
  const auto healthy = block_on(rt, wait_for_daemon_healthy());
  EXPECT_TRUE(healthy) << healthy.error();
  EXPECT_TRUE(fs::exists(systemd.data_dir() / "brindle.db"));
  EXPECT_EQ(systemd.launches(), 1u);
  ASSERT_TRUE(block_on(rt, stop_daemon_service(systemd.detector())));
}

// A broken data directory fails every start: the unit's start limit ends
// the relaunches, and the service shows as stopped, "failed".
TEST(DaemonServiceRestartTest, FailingDaemonIsRelaunchedOnlyWithinTheStartLimit) {
  FakeSystemd systemd;
  brindle::testing::write_file(systemd.root() / "not-a-directory", "");
  // The constructor has already set this variable once. Both old values are saved and put back in
  // reverse order, so the one from before the test is restored last. The new value is a regular
  // file, below which no directory can be created.
  systemd.set_env("XDG_DATA_HOME", systemd.root() / "not-a-directory");
  runtime::Runtime rt;
  ASSERT_TRUE(block_on(rt, install_daemon_service(systemd.copy_program(BRINDLED_PATH), systemd.detector())));
  // The start itself succeeds; the daemon's failure shows only later, in the manager's state.
  ASSERT_TRUE(block_on(rt, start_daemon_service(systemd.detector())));

  // Asks the manager directly, because ServiceStatus has just two flags and cannot tell "failed"
  // from an ordinary stop.
  auto service = user_service(systemd.detector());
  ASSERT_TRUE(service) << service.error();
  const ServiceState failed{ServiceState::Kind::Stopped, "failed"};
  // A query that fails counts as "not failed yet" and the polling goes on.
  auto has_failed = [&] { return service->manager->status(service->label).value_or(ServiceState{}) == failed; };
  ASSERT_TRUE(brindle::testing::eventually(has_failed, std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << systemd.daemon_log();
  // The first launch counts too, so this is one start and four relaunches. The number is read
  // after the state has become "failed", when no more launches follow.
  EXPECT_EQ(systemd.launches(), 5u);
  EXPECT_THAT(systemd.daemon_log(), HasSubstr("Not a directory"));
  EXPECT_EQ(status_of(rt, systemd), (ServiceStatus{true, false}));
}

}  // namespace
}  // namespace brindle::desktop::service_installer
