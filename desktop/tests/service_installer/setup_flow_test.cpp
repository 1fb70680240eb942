// The daemon setup flow: the program's candidates, and whole runs against
// the fake systemctl with the real daemon on 7333 (the runs in namespaces
// of their own: see CMakeLists.txt).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_systemd.hpp"
#include "runtime/runtime.hpp"
#include "service_installer/setup_flow.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using brindle::testing::block_on;
using testing::FakeSystemd;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

using Event = std::pair<std::string, std::string>;

// The resource directory of a test: deep enough that its ../.. stays
// inside the test's own directory.
fs::path resource_dir_in(const fs::path& root) { return root / "app" / "lib" / "res"; }

// Puts each kind of entry at the very paths daemon_program_candidates gives and checks which one
// find_daemon_program picks. Presence is judged through links: a dangling link is passed over, a
// link to a file counts, and so does a directory, since this step doesn't ask whether the entry
// can be run.
TEST(SetupCandidatesTest, FirstPresentCandidateFollowingLinksElseBothNamed) {
  enum class Entry { None, File, Directory, DanglingLink, LinkToFile };
  struct Case {
    std::string name;
    Entry first;
    Entry second;
    int chosen;  // 0: neither
  };
  const std::vector<Case> cases = {
      {"both absent", Entry::None, Entry::None, 0},
      {"only the second", Entry::None, Entry::File, 2},
      {"both present: the first, the second never looked at", Entry::File, Entry::File, 1},
      {"a directory counts as present", Entry::Directory, Entry::File, 1},
      {"a dangling link counts as absent", Entry::DanglingLink, Entry::LinkToFile, 2},
      {"a dangling second link too", Entry::None, Entry::DanglingLink, 0},
  };
  for (const auto& c : cases) {
    brindle::testing::TempDir tmp;
    const fs::path r = resource_dir_in(tmp.path());
    // R itself has to exist, as the first candidate is reached through it: with R at app/lib/res,
    // R/../../binaries is app/binaries, and the kernel can't walk through a missing directory.
    fs::create_directories(r);
    const auto candidates = daemon_program_candidates(r);
    ASSERT_EQ(candidates.size(), 2u);
    const std::pair<Entry, fs::path> entries[] = {{c.first, candidates[0]}, {c.second, candidates[1]}};
    for (const auto& [entry, path] : entries) {
      // The first candidate's parent directory. Making it again for the second entry does nothing.
      fs::create_directories(tmp.path() / "app" / "binaries");
      switch (entry) {
        case Entry::None: break;
        case Entry::File: brindle::testing::write_file(path, "#!/bin/sh\n"); break;
        case Entry::Directory: fs::create_directories(path); break;
        // Nothing ever makes "gone", so the link exists but leads nowhere.
        case Entry::DanglingLink: fs::create_symlink(tmp.path() / "gone", path); break;
        case Entry::LinkToFile:
          brindle::testing::write_file(tmp.path() / "target", "");
          fs::create_symlink(tmp.path() / "target", path);
          break;
      }
    }
    auto found = find_daemon_program(r);
    if (c.chosen == 0) {
      ASSERT_FALSE(found) << c.name;
      // The text names both paths as they were put together, with the /../.. still in them.
      EXPECT_EQ(found.error(), "Binary not found at:\n  " + r.string() +
                                   "/../../binaries/brindle-x86_64-unknown-linux-gnu\n  " + r.string() + "/brindle")
          << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error();
      // As built, unnormalised: the install resolves it.
      EXPECT_EQ(*found, candidates[static_cast<std::size_t>(c.chosen - 1)]) << c.name;
    }
  }
}

// Collects what the flow reports. The lock is there because the sink may be called on a runtime
// thread while the test reads on its own.
class EventLog {
 public:
  // The sink holds a pointer to this log, so the log must outlive the flow that was given it. The
  // texts are copied, as a view need not outlast the call.
  ServiceEventSink sink() {
    return [this](std::string_view event, std::string_view message) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::string(message));
    };
  }
  // Gives a copy and leaves the log as it was, so a second call returns the same events again.
  std::vector<Event> taken() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The state of the service when the flow begins, reached through the real install and start
// operations.
enum class Before { NotInstalled, InstalledStopped, InstalledRunning };
// What lies at R/brindle for the flow to install: a copy of the real daemon, nothing, or a script
// that runs but never listens.
enum class Program { Daemon, None, NeverAnswers };

// One run of the flow. The events are the complete list in order, so an extra or a missing one
// fails the case as much as a wrong one.
struct FlowCase {
  std::string name;
  Before before;
  Program program;
  std::vector<std::string> fail;  // the fake's fail lines, set once `before` is made
  bool no_manager;
  std::vector<Event> events;
  std::optional<std::string> failure;  // a prefix of the failure text; none: success
  std::size_t starts;                  // by the flow
  std::optional<bool> unit_installed = std::nullopt;  // afterwards, where it matters
};

// Three different texts go with service:ready, so the list of events also tells which way a
// successful run took: left alone, started, or installed.
const Event kChecking{"service:checking", "Checking service status"};
const Event kReinstalling{"service:installing", "Reinstalling service"};
const Event kInstalling{"service:installing", "Installing service"};
const Event kAlreadyRunning{"service:ready", "Service already running"};
const Event kStarted{"service:ready", "Service started"};
const Event kReady{"service:ready", "Service ready"};

// Counts only whole lines equal to this one, so enable, show and the other calls don't add to it.
std::size_t starts_in(const std::vector<std::string>& calls) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "--user start com.qdx.brindle.service"));
}

// The order matters: the program and the earlier state first, then the fail lines, then the count
// of starts so far, and only then the flow. It returns void because the fatal ASSERT macros need
// that, and such a failure ends just this case.
void run_flow_case(const FlowCase& c) {
  SCOPED_TRACE(c.name);
  FakeSystemd systemd;
  runtime::Runtime rt;
  const fs::path r = resource_dir_in(systemd.root());
  fs::create_directories(r);
  // This is R/brindle, the second candidate. The first is never made here, so the search has to
  // fall through to this one.
  if (c.program == Program::Daemon) systemd.copy_program(BRINDLED_PATH, "app/lib/res/brindle");
  if (c.program == Program::NeverAnswers) {
    // With exec, sleep takes the shell's place, so the process that was started is also the one
    // that sleeps.
    brindle::testing::write_file(r / "brindle", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(r / "brindle", fs::perms(0755));
  }
  if (c.before != Before::NotInstalled) {
    // The earlier install gets a copy of its own, so a case with Program::None still has a daemon
    // to start while the flow finds no candidate to install.
    const fs::path prior = systemd.copy_program(BRINDLED_PATH);
    ASSERT_TRUE(block_on(rt, install_daemon_service(prior, systemd.detector())));
  }
  if (c.before == Before::InstalledRunning) {
    ASSERT_TRUE(block_on(rt, start_daemon_service(systemd.detector())));
    // Without this wait the flow could look before the daemon answers, and take the running
    // service for a stopped one.
    ASSERT_TRUE(block_on(rt, wait_for_daemon_healthy())) << systemd.daemon_log();
  }
  // Set only now, so that a line such as start:1, which fails the first start, is not used up by
  // the preparation above.
  for (const auto& line : c.fail) systemd.fail(line);
  // Preparing InstalledRunning has already made one start. Only the difference is the flow's own,
  // so for a service left alone it is 0.
  const std::size_t starts_before = starts_in(systemd.calls());

  EventLog events;
  SetupSite site;
  site.events = events.sink();
  site.resource_dir = [r]() -> TextResult<fs::path> { return r; };
  site.detect = systemd.detector();
  // Detection itself fails here, in the status check as well as in the installation.
  if (c.no_manager) site.detect = [] { return detect_service_manager(""); };
  auto outcome = block_on(rt, setup_daemon_service_internal(std::move(site)));

  EXPECT_THAT(events.taken(), ElementsAreArray(c.events));
  if (c.failure) {
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), StartsWith(*c.failure));
  } else {
    EXPECT_TRUE(outcome) << outcome.error() << "\n" << systemd.daemon_log();
    // Success is not taken on the flow's word: the service is asked again from outside. Should
    // that check fail, value_or gives an empty status, which doesn't match.
    auto status = block_on(rt, check_service_status(systemd.detector()));
    EXPECT_EQ(status.value_or(ServiceStatus{}), (ServiceStatus{true, true}));
  }
  EXPECT_EQ(starts_in(systemd.calls()) - starts_before, c.starts);
  if (c.unit_installed) {
    EXPECT_EQ(fs::exists(systemd.unit_file()), *c.unit_installed);
  }
}

// The events trace each way through the flow. With start:1 failing, the start fails, Reinstalling
// and Installing follow, and the second start succeeds, hence 2 starts. A failed check leads on to
// the installation, whose own failure is the one reported. The stopped row has no candidate at R,
// so it could not pass by installing. No row lists service:health_check, so the flow keeps the
// wait's event to itself.
TEST(DaemonSetupFlowTest, EventsAndOutcomeOfEachSituation) {
  const std::vector<FlowCase> cases = {
      {"installed and answering: left alone", Before::InstalledRunning, Program::None, {}, false,
       {kChecking, kAlreadyRunning}, std::nullopt, 0},
      {"installed and stopped: started", Before::InstalledStopped, Program::None, {}, false,
       {kChecking, kStarted}, std::nullopt, 1},
      {"installed, the first start failing: installed again over it", Before::InstalledStopped, Program::Daemon,
       {"start:1:Unit failed"}, false, {kChecking, kReinstalling, kInstalling, kReady}, std::nullopt, 2},
      {"not installed: installed from R/brindle", Before::NotInstalled, Program::Daemon, {}, false,
       {kChecking, kInstalling, kReady}, std::nullopt, 1},
      {"the installation check failing: installed all the same", Before::NotInstalled, Program::Daemon,
       {"show:1:Unit failed"}, false, {kChecking, kInstalling, kReady}, std::nullopt, 1},
      {"no manager, a candidate present: the installation's failure", Before::NotInstalled, Program::Daemon, {}, true,
       {kChecking, kInstalling}, "Failed to detect service manager: ", 0, false},
      {"the installation failing: its text, no start", Before::NotInstalled, Program::Daemon,
       {"daemon-reload:Access denied"}, false, {kChecking, kInstalling}, "Failed to install service: ", 0},
  };
  // Each case builds its own FakeSystemd, so units, fail lines and recorded calls don't carry
  // over.
  for (const auto& c : cases) run_flow_case(c);
}

TEST(DaemonSetupFlowTest, BothCandidatesAbsentNamesThemUnnormalised) {
  FakeSystemd systemd;
  runtime::Runtime rt;
  const fs::path r = resource_dir_in(systemd.root());
  EventLog events;
  // R is never made on disk here, which leaves both candidates absent.
  SetupSite site{events.sink(), [r]() -> TextResult<fs::path> { return r; }, systemd.detector()};
  auto outcome = block_on(rt, setup_daemon_service_internal(std::move(site)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Binary not found at:\n  " + r.string() +
                                 "/../../binaries/brindle-x86_64-unknown-linux-gnu\n  " + r.string() + "/brindle");
  // Installing is announced before the program is looked for, so the event is there although no
  // unit was written.
  EXPECT_THAT(events.taken(), ElementsAreArray({kChecking, kInstalling}));
  EXPECT_FALSE(fs::exists(systemd.unit_file()));
}

TEST(DaemonSetupFlowTest, ResourceDirectoryThatCannotBeGivenEndsTheRun) {
  FakeSystemd systemd;
  runtime::Runtime rt;
  EventLog events;
  // The flow puts its own words before the reason given here, and the run ends without a ready
  // event.
  SetupSite site{events.sink(), []() -> TextResult<fs::path> { return error::unexpected(std::string("no path")); },
                 systemd.detector()};
  auto outcome = block_on(rt, setup_daemon_service_internal(std::move(site)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to get resource dir: no path");
  EXPECT_THAT(events.taken(), ElementsAreArray({kChecking, kInstalling}));
}

// Nothing is rolled back: the unit stays installed (and started).
TEST(DaemonSetupWaitTest, InstalledDaemonNeverAnsweringFailsAndStaysInstalled) {
  // The script starts, so there is one start, and no ready event follows. The last field asks that
  // the unit file still be there after the failure.
  run_flow_case({"never answering", Before::NotInstalled, Program::NeverAnswers, {}, false, {kChecking, kInstalling},
                 "Service failed to become healthy within 10 seconds", 1, true});
}

}  // namespace
}  // namespace brindle::desktop::service_installer
