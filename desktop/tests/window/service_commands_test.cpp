// The web view's commands on the daemon's service, called from the page
// through the real window's channel (no start-up: nothing else on 7333),
// against the fake systemctl; the setup flow with the real daemon, its
// events as the hooks record them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "service_installer/fake_systemd.hpp"
#include "service_installer/operations.hpp"
#include "support/block_on.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using service_installer::testing::FakeSystemd;
using ::testing::HasSubstr;
using ::testing::Not;

// How a command settled: {"value": answer} or {"rejected": text}.
Json settled(const DesktopApp& app, const std::string& name, const Json& args = nullptr) {
  // dump() quotes the name as a script string. With null arguments the command is called with its
  // name alone; with {"x": 1} the call reads "check_service_status", {"x":1}.
  const std::string call = args.is_null() ? Json(name).dump() : Json(name).dump() + ", " + args.dump();
  return app.eval("try { return {value: await window.__BRINDLE_INVOKE__(" + call +
                  ")}; } catch (error) { return {rejected: error}; }");
}

// The expected side of settled(). The whole object is compared, so a command that answers where it
// should reject fails on the key, whatever the text.
Json rejected(const std::string& text) { return {{"rejected", text}}; }
Json answered(const Json& value) { return {{"value", value}}; }

// Starts the application with the fake's programs in its bin directory. Callers declare the
// FakeSystemd first, so it outlives the application. Readiness is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::unique_ptr<DesktopApp> started_with(const FakeSystemd& systemd) {
  AppOptions options;
  options.bin_dir = systemd.bin();
  auto app = std::make_unique<DesktopApp>(options);
  EXPECT_TRUE(app->wait_until_ready()) << app->err();
  return app;
}

// The shape of one record from service_events. Its payload is a plain string, which the setup
// tests compare word for word.
Json event(const std::string& name, const std::string& payload) { return {{"event", name}, {"payload", payload}}; }

TEST(ServiceCommands, OnlyExactNamesAreServedAndArgumentsAreIgnored) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  auto app = started_with(systemd);
  const Json not_installed = {{"installed", false}, {"running", false}};
  struct Case {
    std::string name;
    Json args;
    Json expected;
  };
  // The first three names miss a real command by a capital, by a trailing space and by the missing
  // "_cmd". The refusal repeats the name as it was sent, hence the two spaces before "not found"
  // in the second.
  const std::vector<Case> cases = {
      {"Check_service_status", nullptr, rejected("Command Check_service_status not found")},
      {"check_service_status ", nullptr, rejected("Command check_service_status  not found")},
      {"stop_daemon_service", nullptr, rejected("Command stop_daemon_service not found")},
      {"check_service_status", nullptr, answered(not_installed)},
      {"check_service_status", {{"x", 1}}, answered(not_installed)},
  };
  for (const auto& c : cases) EXPECT_EQ(settled(*app, c.name, c.args), c.expected) << c.name << " " << c.args;
  // Asking for the status emits no service event; those belong to the setup flow.
  EXPECT_TRUE(service_events(*app).empty());
}

TEST(ServiceCommands, StartStopAndCleanupAnswerNullAndTheCleanupsStopFailureStaysHidden) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  {
    // The service is installed by calling the installer directly, on a runtime that ends with this
    // block, before the application starts. The commands below then find a service to act on.
    runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
    auto installed = ::brindle::testing::block_on(
        rt, service_installer::install_daemon_service(systemd.copy_program(BRINDLED_PATH), systemd.detector()));
    ASSERT_TRUE(installed) << installed.error();
  }
  auto app = started_with(systemd);
  EXPECT_EQ(settled(*app, "start_daemon_service_cmd"), answered(nullptr));
  EXPECT_EQ(settled(*app, "stop_daemon_service_cmd"), answered(nullptr));

  // From here the fake's stop fails with this text. The stop command passes it to the page behind
  // its own prefix, while the cleanup answers null and still removes the unit file.
  systemd.fail("stop:Unit failed");
  EXPECT_EQ(settled(*app, "stop_daemon_service_cmd"), rejected("Failed to stop service: Unit failed"));
  EXPECT_EQ(settled(*app, "cleanup_daemon_service"), answered(nullptr));
  EXPECT_FALSE(fs::exists(systemd.unit_file()));
  // The reload comes as the last call, since systemd goes on knowing a unit until it reads its
  // files again.
  EXPECT_EQ(systemd.calls().back(), "--user daemon-reload");
  // Of the stop inside the cleanup nothing is shown, printed or logged.
  EXPECT_THAT(app->err() + app->out(), Not(HasSubstr("Unit failed")));
  for (const auto& record : app->records("log")) EXPECT_THAT(record.dump(), Not(HasSubstr("Unit failed")));
  EXPECT_TRUE(service_events(*app).empty());
}

// The line of the command table, which both spans name.
std::string command_table_line() {
  // The line is looked up in the source at run time, so the test need not change when the table
  // moves. Counting starts at 1, as in std::source_location. If the call is not found, the empty
  // result matches no recorded line number.
  std::ifstream source(BRINDLE_COMMAND_TABLE_SOURCE);
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find("table_at(std::source_location::current()") != std::string::npos) return std::to_string(number);
  }
  return "";
}

// Keeps the order of the log, on which the checks by index rely, and drops the records that are
// not about a span.
std::vector<Json> span_records(const DesktopApp& app) {
  std::vector<Json> out;
  for (const auto& record : app.records("log")) {
    if (record.contains("span")) out.push_back(record);
  }
  return out;
}

TEST(ServiceCommands, EachCallLeavesItsTwoSpansOnlyWhileDebugIsAdmitted) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  auto app = started_with(systemd);
  // At the level the application starts with, a served call leaves no span. This has to be checked
  // before the level is changed, as the log keeps its records.
  ASSERT_TRUE(settled(*app, "check_service_status").contains("value"));
  EXPECT_TRUE(span_records(*app).empty());

  ASSERT_TRUE(app->request({{"op", "log_level"}, {"level", "debug"}}).value("ok", false));
  ASSERT_TRUE(settled(*app, "check_service_status", {{"x", 1}}).contains("value"));
  ASSERT_TRUE(settled(*app, "Check_service_status").contains("rejected"));  // no span: not dispatched
  // Holds the spans of the one served call. Had the misspelled name left any, they would fail the
  // checks by position below.
  const auto spans = span_records(*app);
  // The least a served call can leave: enter and exit of the handler, then enter and exit of one
  // step of the body. The assertion also guards the indexes used below.
  ASSERT_GE(spans.size(), 4u);
  const Json handler_fields = {{"cmd", "check_service_status"}, {"kind", "async"}, {"loc.line", command_table_line()},
                               {"loc.col", "0"}, {"is_internal", "false"}};
  // The dispatch's mark, then each step of the body inside its run span.
  EXPECT_EQ(spans[0]["span"], "ipc::request::handler");
  EXPECT_EQ(spans[0]["message"], "enter");
  EXPECT_EQ(spans[1]["span"], "ipc::request::handler");
  EXPECT_EQ(spans[1]["message"], "exit");
  // The body may take more than one step, so the number of run pairs is left open. From index 2
  // on, even records enter and odd ones exit.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i]["level"], "debug");
    EXPECT_EQ(spans[i]["target"], "app_lib");
    if (i < 2) {
      EXPECT_EQ(spans[i]["fields"], handler_fields);
    } else {
      EXPECT_EQ(spans[i]["span"], "ipc::request::run") << spans[i];
      EXPECT_EQ(spans[i]["message"], i % 2 == 0 ? "enter" : "exit") << spans[i];
      EXPECT_EQ(spans[i]["fields"], Json::object());
    }
  }
  // An even count means that the last step entered was also left.
  EXPECT_EQ(spans.size() % 2, 0u);
}

TEST(ServiceSetup, FirstInstallFromTheResourceDirectoryReportsEachStage) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  const fs::path r = systemd.root() / "app" / "lib" / "res";
  // The program must be in the resource directory, and the variable must name that directory,
  // before the application is started.
  systemd.copy_program(BRINDLED_PATH, "app/lib/res/brindle");
  systemd.set_env("BRINDLE_TEST_RESOURCE_DIR", r);
  auto app = started_with(systemd);
  EXPECT_EQ(settled(*app, "setup_daemon_service"), answered(nullptr)) << systemd.daemon_log();
  // The whole list is compared, so a missing, repeated or reordered stage fails.
  EXPECT_EQ(service_events(*app),
            (std::vector<Json>{event("service:checking", "Checking service status"),
                               event("service:installing", "Installing service"),
                               event("service:ready", "Service ready")}));
  EXPECT_EQ(settled(*app, "check_service_status"), answered({{"installed", true}, {"running", true}}));

  // Again: left alone.
  EXPECT_EQ(settled(*app, "setup_daemon_service"), answered(nullptr));
  // The records add up over the run: three from the first setup, then two from this one, at
  // indexes 3 and 4. No "service:installing" comes between them, which shows that nothing was
  // installed again.
  const auto events = service_events(*app);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3], event("service:checking", "Checking service status"));
  EXPECT_EQ(events[4], event("service:ready", "Service already running"));
}

TEST(ServiceSetup, NoProgramFileOrNoResourceDirectoryRejectsWithTheFlowsText) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  // This directory is not created here, so neither of the two paths in the expected text leads to
  // a program.
  const std::string r = (systemd.root() / "empty").string();
  struct Case {
    std::string resource_dir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {r, "Binary not found at:\n  " + r + "/../../binaries/brindle-x86_64-unknown-linux-gnu\n  " + r + "/brindle"},
      {"", "Failed to get resource dir: the program's own path cannot be read"},
  };
  // Each case starts an application of its own, so the event records begin anew. The one before it
  // ends with its loop pass, before the next start.
  for (const auto& c : cases) {
    systemd.set_env("BRINDLE_TEST_RESOURCE_DIR", c.resource_dir);
    auto app = started_with(systemd);
    EXPECT_EQ(settled(*app, "setup_daemon_service"), rejected(c.expected));
    // Both stages are announced before the failure is known, and no "service:ready" follows. The
    // page learns of the failure from the rejection alone.
    EXPECT_EQ(service_events(*app), (std::vector<Json>{event("service:checking", "Checking service status"),
                                                       event("service:installing", "Installing service")}));
  }
}

}  // namespace
}  // namespace brindle::desktop::testing
