#pragma once
// Desktop tests that start the application run one by one in a desktop
// session of their own (support/desktop-session: Xvfb, a private bus, a
// fresh home) inside their own network and PID namespaces, so that each has
// its own 7333, 3033 and display. Where the namespaces cannot be made (not
// root, no unshare) the session runs without them and ctest holds the
// brindle_ports lock instead.
//
//   TEST(Window, OpensCentred) {
//     BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
//     ...  // runs inside the session only
//   }

namespace brindle::desktop::testing {

enum class WindowManager { No, Yes };

enum class SessionRun {
  Inside,  // this process is the run inside: go on with the test
  Done,    // the test ran inside a child process, its result reported
};

SessionRun run_in_desktop_session(WindowManager window_manager);

}  // namespace brindle::desktop::testing

#define BRINDLE_RUN_IN_DESKTOP_SESSION(wm)                                                         \
  do {                                                                                              \
    if (::brindle::desktop::testing::run_in_desktop_session(wm) ==                                 \
        ::brindle::desktop::testing::SessionRun::Done)                                             \
      return;                                                                                       \
  } while (0)
