// The update check in the real window: the document from the loopback
// server, the dialogs answered from the hook file, the console lines on the
// application's own streams.
#include <gtest/gtest.h>
#include <sched.h>

#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/allowed_cpus.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "window/update_offer.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;


struct UpdateCase {
  std::string name;
  unsigned status;
  std::string version;
  std::vector<std::string> answers;
  // Waited for on standard output or standard error, in turn.
  std::vector<std::string> lines;
  std::vector<std::string> dialogs;
  // Of those, shown by the start-up check.
  std::size_t startup_dialogs;
  // The first dialog's message, when it is to be compared.
  std::string message_start;
};

// Named in the test list by its case, not its bytes.
void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateCheckAtStartUp : public ::testing::TestWithParam<UpdateCase> {};

// The start-up check, then (answers permitting) the interactive one through
// the test hook.
TEST_P(UpdateCheckAtStartUp, WritesItsLinesAndShowsItsDialogs) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& c = GetParam();
  HttpTestServer server;
  if (c.status == 200) {
    server.set(std::string(kDocumentTarget), HttpReply::text(200, update_document(c.version, server)));
  } else {
    server.set(std::string(kDocumentTarget), HttpReply::text(c.status, ""));
  }
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  AppOptions options;
  options.dialog_answers = c.answers;
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Each line once the start-up check has run; the interactive check
  // follows it, so that each dialog's answer is the one meant for it.
  EXPECT_TRUE(eventually([&] { return contains(app.out() + app.err(), c.lines.front()); }))
      << app.out() << app.err();
  EXPECT_TRUE(eventually([&] { return app.records("dialogs").size() >= c.startup_dialogs; }));
  EXPECT_EQ(app.records("dialogs").size(), c.startup_dialogs);
  ASSERT_TRUE(app.request({{"op", "update_check"}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return app.records("dialogs").size() >= c.dialogs.size(); }));
  for (const auto& line : c.lines) {
    EXPECT_TRUE(eventually([&] { return contains(app.out() + app.err(), line); })) << line << "\n" << app.out();
  }
  EXPECT_EQ(dialog_titles(app), c.dialogs);
  if (!c.message_start.empty()) {
    ASSERT_FALSE(app.records("dialogs").empty());
    EXPECT_EQ(app.records("dialogs").front().value("message", "").rfind(c.message_start, 0), 0u)
        << app.records("dialogs").front().dump();
  }
  EXPECT_EQ(server.request_count(kPackageTarget), 0u);
  EXPECT_EQ(server.request_count(kDocumentTarget), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, UpdateCheckAtStartUp,
    ::testing::Values(
        // At start-up a failed check is only a line; interactive, a dialog too.
        UpdateCase{"MissingDocument", 404, "", {"ok"}, {"Failed to check for updates: "}, {"Update Check Error"},
                   0, "Failed to check for updates: "},
        UpdateCase{"SameVersion", 200, "1.0.1", {"ok"}, {"No updates available"}, {"No Updates Available"},
                   0, "You're running the latest version (v1.0.1)."},
        UpdateCase{"OlderVersion", 200, "1.0.0", {"ok"}, {"No updates available"}, {"No Updates Available"}, 0, ""},
        UpdateCase{"NewerVersionDeclined",
                   200,
                   "1.0.2",
                   {"no", "no"},
                   {"Update available: 1.0.1 -> 1.0.2", "User declined update"},
                   {"Update Available", "Update Available"},
                   1,
                   "Update v1.0.2 is available. Would you like to install it now?"}),
    [](const auto& info) { return info.param.name; });

TEST(UpdateCheckInBuildTree, AcceptedUpdateShowsWhyItCannotInstall) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  HttpTestServer server;
  server.set(std::string(kDocumentTarget), HttpReply::text(200, update_document("1.0.2", server)));
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  AppOptions options;
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  EXPECT_TRUE(eventually([&] { return app.records("dialogs").size() >= 2; })) << app.err();
  const auto dialogs = app.records("dialogs");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].value("title", ""), "Update Error");
  EXPECT_EQ(dialogs[1].value("kind", ""), "error");
  EXPECT_EQ(dialogs[1].value("message", "").rfind("Failed to install update: cannot update this installation in place: ", 0),
            0u)
      << dialogs[1].dump();
  EXPECT_EQ(dialogs[0].value("buttons", ""), "yes_no");
  EXPECT_TRUE(contains(app.err(), "Failed to download and install update: cannot update this installation in place: "))
      << app.err();
  EXPECT_FALSE(contains(app.out(), "Restarting application..."));
  EXPECT_EQ(server.request_count(kPackageTarget), 0u);
}

// Open dialogs suspend their tasks instead of holding runtime workers.
TEST(Dialogs, TasksStillRunWhileTwoDialogsAreOpen) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::unsetenv("BRINDLE_TEST_UPDATE_HOST");
  // The runtime makes one worker per usable core: two here, inherited by
  // the application.
  cpu_set_t two = ::brindle::testing::first_allowed_cpus(2);
  ASSERT_EQ(CPU_COUNT(&two), 2);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(two), &two), 0);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // No answer lines: both dialogs stay open on the screen.
  std::vector<std::thread> askers;
  for (int i = 0; i < 2; ++i) {
    askers.emplace_back([&app, i] {
      (void)app.request({{"op", "ask"}, {"title", fmt::format("Open {}", i)}, {"message", "m"}});
    });
  }
  EXPECT_TRUE(eventually([&] { return windows_named("Open 0").size() == 1 && windows_named("Open 1").size() == 1; }));
  EXPECT_TRUE(app.request({{"op", "task"}}).value("ok", false));
  app.signal(SIGKILL);
  for (auto& asker : askers) asker.join();
}

}  // namespace
}  // namespace brindle::desktop::testing
