// The window's and web view's settings as the running application has them.
#include <gtest/gtest.h>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;

// Gives an empty string both when no window has the name and when several do, so a caller that
// asserts it is not empty stops before input goes to the wrong window.
std::string only_window() {
  auto ids = windows_named("Brindle");
  return ids.size() == 1 ? ids.front() : std::string();
}

TEST(WindowSettings, ZoomHotKeysAndTheWheelLeaveTheZoomAtOne) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto window = only_window();
  ASSERT_FALSE(window.empty());
  // xdotool key is given no window here, so its keys go to whichever window has the focus.
  ASSERT_TRUE(wait_until_focused(window));
  // The presses must not cancel out: with working hot keys the level would go +1, +2, +1, 0, -1,
  // back to 0, then +1, and the wheel turns below would add a net two steps up.
  for (const char* keys : {"ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+minus", "ctrl+minus", "ctrl+0", "ctrl+plus"}) {
    ASSERT_TRUE(run_tool(std::string("xdotool key --clearmodifiers ") + keys));
  }
  // A Ctrl+wheel turn over the page (buttons 4 and 5 are the wheel).
  ASSERT_TRUE(run_tool("xdotool mousemove --window " + window + " 600 400 keydown ctrl click 4 click 4 click 5 "
                       "click 4 keyup ctrl"));
  // The keys have reached the page once a later one has: a marker typed last.
  ASSERT_TRUE(app.eval("window.__typed = ''; document.addEventListener('keydown', e => window.__typed += e.key); "
                       "return true;")
                  .is_boolean());
  ASSERT_TRUE(press_keys(window, "z", [&] { return app.eval("return window.__typed;") == "z"; }));
  EXPECT_EQ(app.state().value("zoom", 0.0), 1.0);
  // Page zoom also scales devicePixelRatio, so this checks the same thing from inside the page; it
  // relies on a display scale of 1.
  EXPECT_EQ(app.eval("return window.devicePixelRatio;"), 1);
}

TEST(WindowSettings, FilesDroppedBelongToTheWindowWhoseHandlerIgnoresThem) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  auto state = app.state();
  // The fallback is the opposite of the expected value, so a missing key fails the test instead of
  // passing it.
  EXPECT_EQ(state.value("webview_drop_target", true), false);
  EXPECT_EQ(state["window_drop_targets"], Json::array({"text/uri-list"}));

  ASSERT_TRUE(app.request({{"op", "drop"}, {"uris", {"file:///etc/hostname"}}}).value("ok", false));
  std::vector<Json> drops;
  ASSERT_TRUE(eventually([&] {
    // Each poll reads the records afresh, so without clearing, a drop could be collected twice.
    drops.clear();
    for (auto& event : app.records("window_events")) {
      if (event["event"] == "DragDrop") drops.push_back(event);
    }
    return !drops.empty();
  }));
  EXPECT_EQ(drops.front()["uris"], Json::array({"file:///etc/hostname"}));
  // A web view that took the drop itself could have navigated to the file.
  EXPECT_EQ(app.eval("return location.href;"), "brindle://localhost/");
  EXPECT_EQ(app.state()["uri"], "brindle://localhost/");
}

TEST(WindowSettings, WebViewRunsOnlyTheShellsScriptWithItsOwnDefaults) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  auto state = app.state();
  // Comparing the whole array makes an additional script fail too.
  EXPECT_EQ(state["user_scripts"], Json::array({"brindle-shell"}));
  EXPECT_EQ(state.value("javascript", false), true);
  EXPECT_EQ(state.value("persistent_data", false), true);
  EXPECT_EQ(state.value("sandbox", false), true);
#ifdef NDEBUG
  // The expected value depends on how this test is compiled, so the application must be built with
  // the same NDEBUG setting.
  EXPECT_EQ(state.value("developer_extras", true), false);
#else
  EXPECT_EQ(state.value("developer_extras", false), true);
#endif
  // The web view's own user agent, not one of ours.
  EXPECT_NE(state.value("user_agent", std::string()).find("AppleWebKit"), std::string::npos);
  EXPECT_EQ(app.eval("return navigator.userAgent;"), state["user_agent"]);
}

}  // namespace
}  // namespace brindle::desktop::testing
