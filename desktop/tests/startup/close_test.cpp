// The close confirmation: a close request of the window (the window
// manager's WM_DELETE_WINDOW) asks with a Yes/No dialog; only Yes ends the
// application. No start-up here: the confirmation needs no engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;
using namespace std::chrono_literals;

// Compared whole with each recorded dialog, so a changed text, kind or button set fails the test.
const Json kConfirmExit = {{"title", "Confirm Exit"},
                           {"message", "Are you sure you want to close Brindle? This will stop all running services."},
                           {"kind", "warning"},
                           {"buttons", "yes_no"}};

TEST(CloseConfirmation, OnlyYesEndsTheApplicationAndEachRequestAsks) {
  // The window manager is needed to turn alt+F4 into a close request.
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  AppOptions options;
  // Used in order: the first request gets "no", the second "yes".
  options.dialog_answers = {"no", "yes"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);

  // The condition counts records, 1 here and 2 below, so the first dialog's record cannot pass for
  // the second's.
  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", [&] { return app.records("dialogs").size() == 1; }));
  // No exit status after a full second means the application is still running.
  EXPECT_FALSE(app.wait(1s).has_value());
  EXPECT_EQ(own_lines(app.out()), "");

  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", [&] { return app.records("dialogs").size() == 2; }));
  // Holds only if the application ended within the limit and with status 0.
  EXPECT_EQ(app.wait(30s), std::optional<int>(0));
  EXPECT_EQ(app.records("dialogs"), (std::vector<Json>{kConfirmExit, kConfirmExit}));
  EXPECT_EQ(own_lines(app.out()), "Graceful shutdown initiated: user confirmation\n");
}

// The real GTK dialog, answered with the keyboard under openbox.
TEST(CloseConfirmation, TheRealDialogIsAnsweredWithTheKeyboard) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  const auto dialog_window = [] {
    std::vector<std::string> found;
    // `found` is assigned inside the condition, so it keeps the last poll's result; after a
    // timeout it is empty and the caller's assertion fails.
    eventually([&] { return !(found = windows_named("Confirm Exit")).empty(); },
        brindle::testing::kEventuallyLimit, 100ms);
    return found.empty() ? std::string() : found.front();
  };

  const auto dialog_shown = [] { return !windows_named("Confirm Exit").empty(); };
  const auto dialog_gone = [] { return windows_named("Confirm Exit").empty(); };

  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", dialog_shown));
  auto dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  // Escape must act as No. The dialog has to be gone before the next request, or `dialog_shown`
  // would be true at once because of the old one.
  ASSERT_TRUE(press_keys(dialog, "Escape", dialog_gone));
  EXPECT_FALSE(app.wait(1s).has_value());

  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", dialog_shown));
  // Looked up again, since the second request opens a new window.
  dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  (void)run_tool("import -window root " + std::string(BRINDLE_CLOSE_DIALOG_SCREENSHOT));
  // Waits for the exit itself rather than for the dialog to vanish; `wait(0ms)` only polls, and
  // the next line asks for the same status again.
  ASSERT_TRUE(press_keys(dialog, "alt+y", [&] { return app.wait(0ms).has_value(); }));
  EXPECT_EQ(app.wait(30s), std::optional<int>(0));
  EXPECT_EQ(own_lines(app.out()), "Graceful shutdown initiated: user confirmation\n");
}

}  // namespace
}  // namespace brindle::desktop::testing
