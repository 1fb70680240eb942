// The entry's steps as the running program shows them: the setup step's
// states and hooks, the context thread and the fatal failures before the
// loop, the close request, the log collector.
#include <gtest/gtest.h>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;

// Options that make the program fail at one named step, such as "tray-build"; the rest keeps its
// defaults.
AppOptions injecting(std::string failure) {
  AppOptions options;
  options.inject = {std::move(failure)};
  return options;
}

// Gives the hook names in the order they were recorded. A hook that was left out counts too, as
// its record has a name and "spawned" set to false. Records without a "hook" member, such as the
// one with the states, are passed over.
std::vector<std::string> hooks_spawned_or_left(const DesktopApp& app) {
  std::vector<std::string> hooks;
  for (const auto& record : app.records("hooks")) {
    if (record.contains("hook")) hooks.push_back(record["hook"].get<std::string>());
  }
  return hooks;
}

TEST(SetupStep, RegistersItsThreeStatesInOrderThenStartsItsHooks) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Stays null when no record has the states, and the comparison with the array then fails.
  Json states;
  for (const auto& record : app.records("hooks")) {
    if (record.contains("states")) states = record["states"];
  }
  EXPECT_EQ(states, Json::array({"OrchestratorSlot", "ApiShutdownSlot", "ServiceModeState"}));
  EXPECT_EQ(hooks_spawned_or_left(app), (std::vector<std::string>{"startup", "signals", "tray", "update_check"}));
  // BRINDLE_TEST_NO_STARTUP=1: the start-up hook is left out.
  for (const auto& record : app.records("hooks")) {
    // The default of true makes a record without "spawned" fail the check instead of passing as a
    // hook left out.
    if (record.value("hook", "") == "startup") {
      EXPECT_FALSE(record.value("spawned", true));
    }
  }
}

// The hooks start one after another, so the failing tray leaves "startup" and "signals" on record,
// and neither "tray" nor "update_check" follows.
TEST(SetupStep, TrayFailureEndsTheApplicationBeforeTheUpdateCheck) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app(injecting("tray-build"));
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), std::optional<int>(101));
  EXPECT_EQ(own_lines(app.err()), "Failed to setup app: the tray could not be built (injected failure)\n");
  EXPECT_EQ(hooks_spawned_or_left(app), (std::vector<std::string>{"startup", "signals"}));
}

TEST(Entry, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Empty until a record reports the size, which keeps "never reported" apart from a stack that is
  // too small. The bound is 8 × 1024 × 1024 = 8,388,608 bytes.
  std::optional<std::uint64_t> stack;
  for (const auto& record : app.records("hooks")) {
    if (record.contains("context_thread_stack")) stack = record["context_thread_stack"].get<std::uint64_t>();
  }
  ASSERT_TRUE(stack);
  EXPECT_GE(*stack, 8'388'608u);
}

TEST(Entry, FailuresBeforeTheLoopEndWithOneLineAndExitCode101) {
  struct Case {
    const char* inject;
    std::string expected_line_start;
  };
  const Case cases[] = {
      {"context-build", "generated context failed during its creation: "},
      {"thread-start", "unable to create thread with 8MiB stack: Resource temporarily unavailable"},
  };
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  for (const auto& c : cases) {
    // Each case needs a process of its own, since the injected failure ends it.
    DesktopApp app(injecting(c.inject));
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), std::optional<int>(101)) << c.inject;
    const auto err = app.err();
    EXPECT_TRUE(err.starts_with(c.expected_line_start)) << c.inject << ": " << err;
    // Counted over the whole of standard error, not own_lines, so a stray line from a library
    // would fail the case as well.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.inject << ": " << err;
    EXPECT_EQ(app.out(), "") << c.inject;
    EXPECT_TRUE(windows_named("Brindle", false).empty()) << c.inject;
  }
}

TEST(Entry, CloseRequestLeavesTheWindowMappedAndTheProcessRunning) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  // The window manager's close: WM_DELETE_WINDOW to the window.
  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", [&] {
    for (const auto& event : app.records("window_events")) {
      if (event["event"] == "CloseRequested") return true;
    }
    return false;
  }));
  // An empty result means the process was still running when the second was over; an exit code
  // here would mean that the close request had ended it.
  EXPECT_FALSE(app.wait(std::chrono::seconds(1)).has_value());
  // Compares the window lists themselves, so a window closed and opened anew under the same title
  // would not pass.
  EXPECT_EQ(windows_named("Brindle"), windows);
}

TEST(Collector, EngineEventsReachTheCollectorAndNeverTheConsole) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const std::string marker = "engine event for the collector";
  ASSERT_TRUE(app.request({{"op", "log"}, {"level", "info"}, {"target", "brindle::reconciler"}, {"message", marker},
                           {"fields", {{"service", "web"}}}})
                  .value("ok", false));
  // From here on info events are dropped. The first message was sent before the change and must be
  // kept, the next one must not.
  ASSERT_TRUE(app.request({{"op", "log_level"}, {"level", "warn"}}).value("ok", false));
  ASSERT_TRUE(app.request({{"op", "log"}, {"level", "info"}, {"target", "brindle::reconciler"},
                           {"message", "below the level"}})
                  .value("ok", false));
  ASSERT_TRUE(app.request({{"op", "log"}, {"level", "error"}, {"target", "brindle::api"}, {"message", "last"}})
                  .value("ok", false));
  std::vector<Json> records;
  // The error passes the new level and is sent last, so it marks the end: once it is the newest
  // record, the list can be judged without a fixed delay.
  ASSERT_TRUE(eventually([&] {
    records = app.records("log");
    return !records.empty() && records.back().value("message", "") == "last";
  }));
  std::vector<std::string> messages;
  for (const auto& record : records) {
    // Other libraries log to the collector too, so the comparison is limited to the targets used
    // above.
    if (record.value("target", "").starts_with("brindle::")) messages.push_back(record["message"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{marker, "last"}));
  // The dropped message left no record, so the marker's record sits directly before the last one.
  EXPECT_EQ(records[records.size() - 2]["fields"], Json({{"service", "web"}}));
  // Nothing at all of the application's own: the shell prints only its
  // failures, and GLib's and GTK's messages go to the collector too.
  EXPECT_EQ(app.out(), "");
  EXPECT_EQ(own_lines(app.err()), "");
}

}  // namespace
}  // namespace brindle::desktop::testing
