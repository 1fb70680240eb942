// The service operations, the installation check and the manager detection
// against a scripted front end; the launchd property list; the reading of
// systemctl's answers.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_manager.hpp"
#include "runtime/runtime.hpp"
#include "service_installer/launchd_plist.hpp"
#include "service_installer/operations.hpp"
#include "service_installer/probes.hpp"
#include "service_installer/systemd.hpp"
#include "support/block_on.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using testing::FakeLog;
using testing::FakeScript;
using testing::fake_detector;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The name does double duty: it labels failures and is the verb that the fake manager logs for the
// operation.
struct Operation {
  std::string name;
  std::string_view prefix;
  std::function<runtime::Task<OperationResult>(ManagerDetector)> run;
};

std::vector<Operation> operations() {
  return {
      {"install", kInstallFailed, [](ManagerDetector d) { return install_daemon_service("/opt/brindle/brindled", d); }},
      {"uninstall", kUninstallFailed, [](ManagerDetector d) { return uninstall_daemon_service(d); }},
      {"start", kStartFailed, [](ManagerDetector d) { return start_daemon_service(d); }},
      {"stop", kStopFailed, [](ManagerDetector d) { return stop_daemon_service(d); }},
  };
}

// Runs four operations against four scripts. The operations share their first two steps, detection
// and the choice of the user level, and differ only in the last, so one table serves them all.
TEST(ServiceOperationsTest, EachStepFailsWithItsPrefixAndEndsTheOperation) {
  struct Case {
    std::string name;
    FakeScript script;
    // Empty: success. The operation's own prefix where it is its step.
    std::string_view prefix;
    std::string failure;
    std::size_t calls;  // of detect, set_level user, the operation
  };
  // `calls` counts the step that fails as well: with the level refused, "detect" and "set_level
  // user" are logged, which makes 2, and the operation itself must not be reached.
  const std::vector<Case> cases = {
      {"no manager", {.detect_failure = "none here"}, kDetectFailed, "none here", 1},
      {"level refused", {.level_failure = "no user level"}, kLevelFailed, "no user level", 2},
      {"operation fails", {.operation_failure = "Unit failed"}, {}, "Unit failed", 3},
      {"success", {}, {}, "", 3},
  };
  runtime::Runtime rt;
  for (const auto& op : operations()) {
    for (const auto& c : cases) {
      // A new log for each combination, so that the calls of earlier ones do not count.
      auto log = std::make_shared<FakeLog>();
      const auto outcome = brindle::testing::block_on(rt, op.run(fake_detector(c.script, log)));
      const std::string shown = op.name + ", " + c.name;
      if (c.failure.empty()) {
        EXPECT_TRUE(outcome) << shown << ": " << outcome.error();
      } else {
        ASSERT_FALSE(outcome) << shown;
        // For "start", the script "operation fails" gives kStartFailed followed by "Unit failed",
        // whereas "no manager" gives kDetectFailed followed by "none here", whatever the
        // operation.
        EXPECT_EQ(outcome.error(), std::string(c.prefix.empty() ? op.prefix : c.prefix) + c.failure) << shown;
      }
      const std::vector<std::string> all = {"detect", "set_level user", op.name + " com.qdx.brindle"};
      // Compares with the first c.calls entries and nothing more, so a step taken after a failure
      // is caught as an extra entry.
      EXPECT_THAT(log->taken(), ElementsAreArray(all.begin(), all.begin() + c.calls)) << shown;
    }
  }
}

// Looks at the request as the manager receives it. The fake accepts the user level for OpenRC too,
// which the real front end refuses, so the request can be checked for all three kinds.
TEST(ServiceOperationsTest, InstallHandsOverTheProgramAsItIsWithTheDaemonsArguments) {
  // Holds a byte that is not valid UTF-8 and characters that are special in XML. The request must
  // carry them unchanged; escaping belongs to the property list alone.
  const fs::path program = "/opt/br\xff" "ndle/a&b<c>";
  struct Case {
    ManagerKind kind;
    // Ready-made file contents are expected for launchd only; for the other two kinds the field
    // stays unset.
    std::optional<std::string> contents;
  };
  const std::vector<Case> cases = {
      {ManagerKind::Systemd, std::nullopt},
      {ManagerKind::OpenRc, std::nullopt},
      {ManagerKind::Launchd, render_launchd_plist(program)},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    auto log = std::make_shared<FakeLog>();
    ASSERT_TRUE(brindle::testing::block_on(rt, install_daemon_service(program, fake_detector({.kind = c.kind}, log))));
    // Ends the test before the optional is dereferenced, should no install have reached the
    // manager.
    ASSERT_TRUE(log->installed);
    const auto& request = *log->installed;
    EXPECT_EQ(request.label.to_string(), "com.qdx.brindle");
    EXPECT_EQ(request.program, program);
    EXPECT_THAT(request.args, ElementsAre("run", "--api-enabled", "--api-port", "7333"));
    EXPECT_EQ(request.contents, c.contents);
    EXPECT_FALSE(request.username);
    EXPECT_FALSE(request.working_directory);
    EXPECT_TRUE(request.environment.empty());
    EXPECT_TRUE(request.autostart);
    EXPECT_FALSE(request.disable_restart_on_failure);
  }
}

// A stopped service is still an installed one, with or without a reason. A failing query must come
// back as an error with the prefix of its step, not as "not installed".
TEST(ServiceProbesUnitTest, InstalledWhenTheManagerKnowsTheServiceRunningOrStopped) {
  using Kind = ServiceState::Kind;
  struct Case {
    std::string name;
    FakeScript script;
    // Tells three outcomes apart: true, false, and an error with its text.
    TextResult<bool> expected;
  };
  const std::vector<Case> cases = {
      {"not installed", {.state = {Kind::NotInstalled, {}}}, false},
      {"running", {.state = {Kind::Running, {}}}, true},
      {"stopped", {.state = {Kind::Stopped, {}}}, true},
      {"stopped with a reason", {.state = {Kind::Stopped, "failed"}}, true},
      {"status fails", {.operation_failure = "Access denied"},
       error::unexpected(std::string(kStatusFailed) + "Access denied")},
      {"no manager", {.detect_failure = "none"}, error::unexpected(std::string(kDetectFailed) + "none")},
      {"level refused", {.level_failure = "no"}, error::unexpected(std::string(kLevelFailed) + "no")},
  };
  runtime::Runtime rt;
  for (const auto& c : cases) {
    auto log = std::make_shared<FakeLog>();
    const auto answer = brindle::testing::block_on(rt, is_service_installed(fake_detector(c.script, log)));
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.name;
    // Tests whether there is an answer, not what it says: an answer of false enters this branch
    // too. The assertion above makes sure that both sides hold the same alternative before either
    // is read.
    if (answer) {
      EXPECT_EQ(*answer, *c.expected) << c.name;
    } else {
      EXPECT_EQ(answer.error(), c.expected.error()) << c.name;
    }
  }
}

// Compares the whole text, so the order of the keys and the absence of spaces are fixed as well.
TEST(ServiceProbesUnitTest, StatusIsOneCompactObject) {
  EXPECT_EQ(to_json({false, false}), R"({"installed":false,"running":false})");
  EXPECT_EQ(to_json({true, false}), R"({"installed":true,"running":false})");
  EXPECT_EQ(to_json({true, true}), R"({"installed":true,"running":true})");
}

// A label is exactly three parts that are not empty, joined by dots, and to_string() gives back
// the text it was parsed from.
TEST(ServiceLabelTest, ParsesThreePartsAndRefusesTheRest) {
  auto label = parse_service_label("com.qdx.brindle");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->qualifier, "com");
  EXPECT_EQ(label->organization, "qdx");
  EXPECT_EQ(label->application, "brindle");
  EXPECT_EQ(label->to_string(), "com.qdx.brindle");
  // In order: nothing at all, too few parts, an empty middle, first and last part, a slash, a
  // fourth part, and a space.
  for (std::string_view bad : {"", "com.qdx", "com..brindle", ".qdx.brindle", "com.qdx.", "com.q/x.brindle",
                               "com.qdx.brindle.extra", "com.qdx.bri ndle"}) {
    EXPECT_FALSE(parse_service_label(bad)) << bad;
  }
}

// The list is compared by position, with indexes from zero: lines[8] is the ninth line, which
// holds the program.
TEST(LaunchdPlistTest, CarriesThePathEscapedInLineNine) {
  const std::string plist = render_launchd_plist("/a&b<c>");
  EXPECT_NE(plist.back(), '\n');
  const auto lines = brindle::testing::lines_of(plist);
  // Asserted, not just expected, because the checks below index up to lines[23].
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  const std::string doctype = R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
                              R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)";
  EXPECT_EQ(lines[1], doctype);
  // "&" becomes "&amp;" and the angle brackets "&lt;" and "&gt;"; left as they are, they would
  // break the XML.
  EXPECT_EQ(lines[8], "        <string>/a&amp;b&lt;c&gt;</string>");
  EXPECT_EQ(lines[5], "    <string>com.qdx.brindle</string>");
  // The label stands in the list twice, and both places must agree.
  EXPECT_EQ(lines[20], "        <string>com.qdx.brindle</string>");
  EXPECT_EQ(lines[23], "</plist>");

  // The property list is declared as UTF-8, which cannot hold the lone byte FF. It is replaced by
  // U+FFFD, the bytes EF BF BD, and the number of lines stays the same.
  const auto lossy = brindle::testing::lines_of(render_launchd_plist("/opt/br\xff" "ndle"));
  ASSERT_EQ(lossy.size(), 24u);
  EXPECT_EQ(lossy[8], "        <string>/opt/br\xEF\xBF\xBDndle</string>");
}

// Lines are found by their key, not their position, as the second "running" case shows by putting
// LoadState last.
TEST(SystemctlShowTest, ReadsTheThreeStatesInAnyOrder) {
  using Kind = ServiceState::Kind;
  struct Case {
    std::string output;
    TextResult<ServiceState> expected;
  };
  // "not-found" means not installed although ActiveState is present too. With a loaded unit,
  // "active" is running; "inactive", "failed" and "activating" count as stopped, with SubState as
  // the reason, so a daemon between two relaunches shows as "auto-restart". Without SubState there
  // is no reason, as in the masked case, but empty output is an error.
  const std::vector<Case> cases = {
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", ServiceState{Kind::NotInstalled, {}}},
      {"LoadState=loaded\nActiveState=active\nSubState=running\n", ServiceState{Kind::Running, {}}},
      {"ActiveState=active\nSubState=running\nLoadState=loaded\n", ServiceState{Kind::Running, {}}},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", ServiceState{Kind::Stopped, "dead"}},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", ServiceState{Kind::Stopped, "failed"}},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n",
       ServiceState{Kind::Stopped, "auto-restart"}},
      {"LoadState=masked\nActiveState=inactive\n", ServiceState{Kind::Stopped, {}}},
      {"", error::unexpected(std::string("systemctl show gave no LoadState or ActiveState"))},
  };
  for (const auto& c : cases) {
    const auto state = parse_systemctl_show(c.output);
    ASSERT_EQ(state.has_value(), c.expected.has_value()) << c.output;
    if (state) {
      EXPECT_EQ(*state, *c.expected) << c.output;
    } else {
      EXPECT_EQ(state.error(), c.expected.error()) << c.output;
    }
  }
}

// Search lists of fake programs: the manager is found by what lies there.
class DetectionTest : public ::testing::Test {
 protected:
  // Each program a link to a fixture: (name, fixture).
  fs::path bin_with(const std::vector<std::pair<std::string, std::string>>& programs) {
    // Numbered directories, bin1, bin2 and so on, keep the programs of one search list out of the
    // next.
    const fs::path bin = dir_ / ("bin" + std::to_string(++bins_));
    fs::create_directories(bin);
    for (const auto& [name, fixture] : programs) {
      // The link's name is what detection looks for, so one fixture can serve under several names,
      // as with rc-service and openrc-run.
      fs::create_symlink(fs::path(BRINDLE_FIXTURES_DIR) / fixture, bin / name);
    }
    return bin;
  }
  // Captures the path by value, because callers pass the temporary that bin_with returns.
  // Detection runs anew each time the detector is called.
  ManagerDetector over(const fs::path& bin) {
    return [bin] { return detect_service_manager(bin.native()); };
  }

  brindle::testing::TempDir dir_;
  int bins_ = 0;
};

// Either of the two OpenRC programs is enough to find OpenRC. In the "both" case rc-service is
// listed first, yet systemd must win: the preference is detection's own.
TEST_F(DetectionTest, FindsSystemdBeforeOpenRcAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> programs;
    std::optional<ManagerKind> kind;
  };
  const std::vector<Case> cases = {
      {"systemctl", {{"systemctl", "fake-systemctl"}}, ManagerKind::Systemd},
      {"rc-service", {{"rc-service", "fake-rc-service"}}, ManagerKind::OpenRc},
      {"openrc-run", {{"openrc-run", "fake-rc-service"}}, ManagerKind::OpenRc},
      {"both", {{"rc-service", "fake-rc-service"}, {"systemctl", "fake-systemctl"}}, ManagerKind::Systemd},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto manager = detect_service_manager(bin_with(c.programs).native());
    ASSERT_EQ(manager.has_value(), c.kind.has_value()) << c.name;
    if (manager) {
      EXPECT_EQ((*manager)->kind(), *c.kind) << c.name;
    } else {
      EXPECT_EQ(manager.error(), kNoManagerFound) << c.name;
    }
  }
}

// The two search lists fail at different steps: the empty one at detection, the OpenRC one after
// it, when the user level is asked for. The real OpenRC front end is used here, not the scripted
// one.
TEST_F(DetectionTest, WithoutAManagerEveryOperationFailsToDetectIt) {
  const auto none = over(bin_with({}));
  const auto openrc = over(bin_with({{"rc-service", "fake-rc-service"}}));
  const std::string no_manager = std::string(kDetectFailed) + std::string(kNoManagerFound);
  const std::string no_user_level = std::string(kLevelFailed) + std::string(kOpenRcNoUserLevel);
  // The messages compared below are built from the constants and would follow any change to them;
  // this literal pins the words themselves.
  EXPECT_EQ(no_user_level, "Failed to set service level: OpenRC has no user-level services");
  runtime::Runtime rt;
  for (const auto& op : operations()) {
    auto outcome = brindle::testing::block_on(rt, op.run(none));
    ASSERT_FALSE(outcome) << op.name;
    EXPECT_EQ(outcome.error(), no_manager) << op.name;
    outcome = brindle::testing::block_on(rt, op.run(openrc));
    ASSERT_FALSE(outcome) << op.name;
    EXPECT_EQ(outcome.error(), no_user_level) << op.name;
  }
  // The status check goes through the same two steps and must give the same messages as the
  // operations, without a prefix of its own.
  auto status = brindle::testing::block_on(rt, check_service_status(none));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), StartsWith("Failed to detect service manager: "));
  EXPECT_EQ(status.error(), no_manager);
  status = brindle::testing::block_on(rt, check_service_status(openrc));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), no_user_level);
}

}  // namespace
}  // namespace brindle::desktop::service_installer
