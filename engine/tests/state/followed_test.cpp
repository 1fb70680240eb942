// What runs of an instance by its mark alone: the environment proves whose a
// process is only together with a start no earlier than the instance's and
// the engine's own user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reconciler/state/followed.hpp"
#include "state/markers.hpp"
#include "support/os_fakes.hpp"
#include "utils/os/subreaper.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::string_literals;
using utils::os::ProcessEntry;

constexpr pid_t kEngine = 7;
constexpr pid_t kLeader = 100;  // ended; its group's id
constexpr uid_t kUser = 1000;
constexpr std::uint64_t kInstanceTicks = 500000;

std::string environ_with(const std::string& mark) {
  return "PATH=/bin\0"s + std::string(kInstanceMarkVariable) + "=" + mark + "\0"s;
}

utils::os::System system_with(std::shared_ptr<testing::FakeProcessTable> processes) {
  return utils::os::System{std::make_shared<testing::FakeSocketTable>(), std::move(processes),
                           std::make_shared<testing::FakeSignaller>(), std::make_shared<testing::FakeZombieCheck>(),
                           utils::os::EngineIdentity{kEngine, kEngine, kEngine}};
}

// The instance whose leader (kLeader, its group's id) has ended.
InstanceMarker ended_leaders_marker() {
  auto marker = test::binary_marker("marked");
  marker.process->pid = kLeader;
  marker.process->started_at = utils::os::precise_start(ProcessEntry{kLeader, kEngine, 'S', kLeader, kInstanceTicks});
  return marker;
}

TEST(MarkedAliveTest, FollowsOnlyWhatItsMarkStartAndUserProve) {
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  struct Case {
    const char* name;
    std::string environ;
    std::uint64_t start_ticks = kInstanceTicks + 1;
    uid_t uid = kUser;
    pid_t pgrp = 200;
    char state = 'S';
    bool followed = false;
  };
  const Case cases[] = {
      {"its mark, started after it", environ_with("m1"), kInstanceTicks + 1, kUser, 200, 'S', true},
      {"its mark, started with it", environ_with("m1"), kInstanceTicks, kUser, 200, 'S', true},
      {"another instance's mark", environ_with("m2"), kInstanceTicks + 1, kUser, 200, 'S', false},
      {"a mark that only begins like it", environ_with("m1x"), kInstanceTicks + 1, kUser, 200, 'S', false},
      {"no mark (cleared or written over)", "PATH=/bin\0"s, kInstanceTicks + 1, kUser, 200, 'S', false},
      {"started a minute before it", environ_with("m1"), kInstanceTicks - 60 * ticks_per_second, kUser, 200, 'S',
       false},
      {"another user", environ_with("m1"), kInstanceTicks + 1, 0, 200, 'S', false},
      // The group's own members are the group's, never followed.
      {"in its leader's group", environ_with("m1"), kInstanceTicks + 1, kUser, kLeader, 'S', false},
      {"ended", environ_with("m1"), kInstanceTicks + 1, kUser, 200, 'Z', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto processes = std::make_shared<testing::FakeProcessTable>();
    processes->everyone_started_at = utils::now_utc();
    processes->uids = {{kEngine, kUser}, {200, c.uid}, {201, kUser}};
    processes->environments = {{200, c.environ}, {kEngine, environ_with("m1")}};
    // 200 is the candidate, 201 its child that cleared its environment, the
    // engine itself carries the mark too (it never counts).
    const std::vector<ProcessEntry> entries{
        ProcessEntry{kEngine, 1, 'S', kEngine, kInstanceTicks - 1, "brindled", kEngine},
        ProcessEntry{200, 1, c.state, c.pgrp, c.start_ticks, "server", 200},
        ProcessEntry{201, 200, 'S', c.pgrp, c.start_ticks + 1, "worker", 200},
    };
    processes->processes = entries;
    const utils::os::System system = system_with(processes);
    auto marker = ended_leaders_marker();
    marker.process->mark = "m1";
    const utils::os::ProcessSnapshot table(entries);

    const auto found = detail::marked_alive(system, *marker.process, table);

    std::vector<std::uint32_t> pids;
    for (const auto& f : found) pids.push_back(f.pid);
    const std::vector<std::uint32_t> expected =
        c.followed ? std::vector<std::uint32_t>{200, 201} : std::vector<std::uint32_t>{};
    EXPECT_EQ(pids, expected);
  }
}

TEST(MarkedAliveTest, NothingWithoutAMarkOrTheEnginesUser) {
  auto processes = std::make_shared<testing::FakeProcessTable>();
  processes->everyone_started_at = utils::now_utc();
  processes->environments = {{200, environ_with("m1")}};
  processes->uids = {{200, kUser}};
  const std::vector<ProcessEntry> entries{ProcessEntry{200, 1, 'S', 200, kInstanceTicks + 1, "server", 200}};
  processes->processes = entries;
  const utils::os::System system = system_with(processes);
  auto marker = ended_leaders_marker();
  const utils::os::ProcessSnapshot table(entries);

  // A marker of an engine that gave no mark.
  EXPECT_TRUE(detail::marked_alive(system, *marker.process, table).empty());
  // The engine's own user unknown: nothing is proven.
  marker.process->mark = "m1";
  EXPECT_TRUE(detail::marked_alive(system, *marker.process, table).empty());
  processes->uids[kEngine] = kUser;
  EXPECT_EQ(detail::marked_alive(system, *marker.process, table).size(), 1u);
}

}  // namespace
}  // namespace brindle::reconciler
