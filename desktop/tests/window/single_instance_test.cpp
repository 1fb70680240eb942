// A second start hands over to the running instance and ends.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;

// The hidden state is set by a window manager, so this has meaning only in a session that runs
// one. If xprop gives no output the answer is false, the same as for a visible window.
bool hidden(const std::string& window) {
  auto state = run_tool("xprop -id " + window + " _NET_WM_STATE");
  return state && state->find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

TEST(SingleInstance, SecondStartExitsAndLeavesOneWindow) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp first;
  // The first must be ready before the second starts, or it would not be settled which of them is
  // the running instance.
  ASSERT_TRUE(first.wait_until_ready()) << first.err();
  DesktopApp second;
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), std::optional<int>(0)) << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(windows_named("Brindle").size(), 1u);
  // A wait of zero only asks: no exit code means that the first is still running.
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value());
}

TEST(SingleInstance, SecondStartMapsAnUnmappedWindowAgain) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp first;
  ASSERT_TRUE(first.wait_until_ready()) << first.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(run_tool("xdotool windowunmap --sync " + windows.front()));
  // An unmapped window is not listed, so finding one again at the end shows that it was mapped
  // anew.
  ASSERT_TRUE(windows_named("Brindle").empty());

  DesktopApp second;
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), std::optional<int>(0)) << second.err();
  // The second may have ended before the first has acted on the handover, so the result is polled
  // for.
  EXPECT_TRUE(eventually([] { return windows_named("Brindle").size() == 1; }));
}

TEST(SingleInstance, SecondStartRestoresAMinimizedWindow) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp first;
  ASSERT_TRUE(first.wait_until_ready()) << first.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  const auto window = windows.front();
  // Only a managed window can be minimized; --sync waits without end when
  // the window manager has not taken the request, so it is bounded and
  // asked again until the window is hidden.
  ASSERT_TRUE(wait_until_focused(window));
  // The tool's own result is dropped; hidden() alone decides whether to ask again, every 100 ms.
  ASSERT_TRUE(eventually(
      [&] {
        (void)run_tool("timeout 5 xdotool windowminimize --sync " + window);
        return hidden(window);
      },
      brindle::testing::kEventuallyLimit, std::chrono::milliseconds(100)));

  DesktopApp second;
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), std::optional<int>(0)) << second.err();
  // hidden() is also false for a window that is gone, so the window must be listed as well.
  EXPECT_TRUE(eventually([&] { return !hidden(window) && windows_named("Brindle").size() == 1; }));
}

TEST(SingleInstance, KilledInstanceNeverLocksTheUserOut) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  {
    DesktopApp first;
    ASSERT_TRUE(first.wait_until_ready()) << first.err();
    // SIGKILL cannot be caught, so the instance has no chance to tidy up. What it leaves behind
    // must not stop the next start.
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(std::chrono::seconds(10)).has_value());
  }
  // The dead instance's window has to be gone first; otherwise the count of one below could be met
  // by it and not by the new window.
  ASSERT_TRUE(eventually([] { return windows_named("Brindle").empty(); }));
  DesktopApp next;
  EXPECT_TRUE(eventually([] { return windows_named("Brindle").size() == 1; })) << next.err();
  EXPECT_TRUE(next.wait_until_ready()) << next.err();
}

TEST(SingleInstance, RuntimeDirectoryOthersCouldReachIsRefused) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::filesystem::path dir = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "com.qdx.brindle";
  // Made before the application starts, so that it finds the directory in place. The mode is then
  // set explicitly, because the one given at creation depends on the umask; 0755 lets group and
  // others read and enter.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  DesktopApp app;
  EXPECT_EQ(app.wait(std::chrono::seconds(20)), std::optional<int>(1));
  // The whole of stderr is compared, so the refusal is the only thing printed there.
  EXPECT_EQ(app.err(), "unsafe runtime directory: " + dir.string() + "\n");
  EXPECT_TRUE(windows_named("Brindle", false).empty());
}

}  // namespace
}  // namespace brindle::desktop::testing
