// discover and verify through the harness binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "state/markers.hpp"
#include "utils/os/process_table.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;

// This test's own process, recorded with its real start.
InstanceMarker marker_of_this_process() {
  // The PID and start time must both be this process's own: the verify cases below answer false
  // once the recorded start differs from the real one.
  auto marker = binary_marker("notes-api");
  marker.process->pid = static_cast<std::uint32_t>(::getpid());
  marker.process->started_at = *utils::os::LinuxProcessTable().start_time(::getpid());
  marker.process->port.reset();
  return marker;
}

// Both directories lie under one temporary directory. A test that never calls put runs discover
// without having written anything there.
class DiscoveryCliTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp / "data").string(); }
  std::string cache() const { return (tmp / "cache").string(); }
  // The service name is the marker's directory, so two markers of one name overwrite each other.
  void put(const InstanceMarker& m) {
    testing::write_file(tmp / "data/services" / m.service_name / "instance.json", *marker_to_json(m));
  }
  // Files are numbered input0.json, input1.json and so on, not named after the service, so a
  // marker with an empty name still gets a file of its own.
  std::string input(const InstanceMarker& m) {
    auto path = tmp / ("input" + std::to_string(inputs_++) + ".json");
    testing::write_file(path, *marker_to_json(m));
    return path.string();
  }

  testing::TempDir tmp;

 private:
  int inputs_ = 0;
};

TEST_F(DiscoveryCliTest, EmptyDataDirectory) {
  auto run = testing::run_harness({"discover", "--data", data(), "--cache", cache()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Standard output holds the JSON alone; the progress lines are looked for on standard error.
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_NE(run.err.find("Found 0 instance markers to verify"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Instance discovery complete. Found 0 running instances"), std::string::npos) << run.err;
}

TEST_F(DiscoveryCliTest, AdoptsALiveProcessAndPrintsItByName) {
  // Alive, and nothing asks for a port.
  put(marker_of_this_process());

  auto run = testing::run_harness({"discover", "--data", data(), "--cache", cache()});

  ASSERT_EQ(run.exit_code, 0) << run.err;
  // rfind from position 0 matches only at the very start, so this also fixes the order of the
  // first keys.
  EXPECT_EQ(run.out.rfind(R"({"notes-api":{"name":"notes-api","label":"notes-api",)", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(R"("status":{"state":"Running","pid":)" + std::to_string(::getpid()) + ","), std::string::npos)
      << run.out;
  // Nine fractional digits: the time must come through to the nanosecond.
  EXPECT_NE(run.out.find(R"("next_check":"2026-03-14T09:26:58.118377021Z")"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(tmp / "data/services/notes-api/instance.json"));
}

TEST_F(DiscoveryCliTest, VerifyAnswersOrFails) {
  // A false answer is still a success with exit code 0; only a marker that cannot be checked gives
  // 1.
  struct Case {
    std::string name;
    InstanceMarker marker;
    int exit_code;
    std::string out;
    std::string err;
  };
  auto alive = marker_of_this_process();
  auto restarted = marker_of_this_process();
  // Same living PID, but a recorded start one hour too early, as if the number had been reused.
  restarted.process->started_at -= std::chrono::hours(1);
  auto impossible = binary_marker();
  // 2^31, one more than a signed 32-bit pid_t can hold; a plain cast would make it negative.
  impossible.process->pid = 2147483648u;
  auto nameless = binary_marker();
  nameless.service_name.clear();
  const std::vector<Case> cases = {
      {"alive", alive, 0, "true\n", ""},
      {"the PID of a process started since", restarted, 0, "false\n", ""},
      {"a PID no process can have", impossible, 0, "false\n", ""},
      {"invalid marker", nameless, 1, "", "Manifest error: Invalid instance marker: Service name cannot be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = testing::run_harness({"verify", input(c.marker)});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Standard error is compared only where a case expects text, so an empty err does not demand
    // silence.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

}  // namespace
}  // namespace brindle::reconciler::test
