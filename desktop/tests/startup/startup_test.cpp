// The application started as a user starts it (no BRINDLE_TEST_NO_STARTUP):
// the mode choice against the fake systemctl, no manager or the real one;
// the embedded engine and its API on 7333; the external daemon (a stand-in);
// the two engine failures; the signals. Each case runs in a desktop session
// of its own, so each has its own 7333.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_fixture.hpp"
#include "service_installer/fake_systemd.hpp"
#include "support/allowed_cpus.hpp"
#include "support/another_user.hpp"
#include "support/background_program.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"
#include "support/taken_port.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;
using ::brindle::testing::lines_of;
using service_installer::testing::FakeSystemd;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::vector<std::string> kEmbeddedLines = {
    "🚀 Detecting Brindle service mode...",
    "🔍 Detecting service mode...",
    "❌ No external service installation found",
    "💻 Using embedded Brindle mode",
    "📍 Service mode: embedded",
    "Starting embedded Brindle orchestrator...",
    "✅ Embedded Brindle orchestrator started successfully",
    "✅ API server started on port 7333",
};
const std::vector<std::string> kSignalLines = {
    "Received terminate signal",
    "Graceful shutdown initiated: system signal",
    "Stopping embedded Brindle orchestrator...",
    "API server shutdown signal sent",
};

std::vector<std::string> out_lines(const DesktopApp& app) { return lines_of(own_lines(app.out())); }
std::vector<std::string> err_lines(const DesktopApp& app) { return lines_of(own_lines(app.err())); }

bool printed(const DesktopApp& app, const std::string& line, std::chrono::milliseconds limit = 60s) {
  return eventually(
      [&] {
        const auto lines = out_lines(app);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit, 20ms);
}

// The lines after the first `count`.
std::vector<std::string> lines_after(const std::vector<std::string>& lines, std::size_t count) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
}

Json event(const std::string& name, const std::string& payload) { return {{"event", name}, {"payload", payload}}; }

// The events once `count` have come: each is sent just after its console
// line, so a test that has seen the line waits for the event.
std::vector<Json> service_events_once(const DesktopApp& app, std::size_t count) {
  (void)eventually([&] { return service_events(app).size() >= count; });
  return service_events(app);
}

// The last event once it is `expected`.
Json last_service_event_once(const DesktopApp& app, const Json& expected) {
  (void)eventually([&] {
    const auto events = service_events(app);
    return !events.empty() && events.back() == expected;
  });
  const auto events = service_events(app);
  return events.empty() ? Json() : events.back();
}

std::vector<Json> hook_records(const DesktopApp& app, const std::string& key) {
  std::vector<Json> out;
  for (const auto& record : app.records("hooks")) {
    if (record.contains(key)) out.push_back(record);
  }
  return out;
}

std::vector<Json> dialogs(const DesktopApp& app) { return app.records("dialogs"); }

// The fake manager's directory first, then the system's.
AppOptions started_with(const FakeSystemd& systemd) {
  AppOptions options;
  options.no_startup = false;
  options.path = systemd.bin().string() + ":/usr/bin:/bin";
  return options;
}

// The application started with the manager's `show` held until its page is
// shown: events sent before that reach no page and are not recorded.
std::unique_ptr<DesktopApp> started_after_the_page(const FakeSystemd& systemd, AppOptions options) {
  systemd.hold("show");
  auto app = std::make_unique<DesktopApp>(std::move(options));
  EXPECT_TRUE(app->wait_until_ready()) << app->err();
  systemd.release();
  return app;
}

// Every program of /usr/bin and /bin but a service manager's.
std::string path_without_manager(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* system_dir : {"/usr/bin", "/bin"}) {
    for (const auto& entry : fs::directory_iterator(system_dir)) {
      const auto name = entry.path().filename().string();
      if (name == "systemctl" || name == "rc-service" || name == "openrc-run") continue;
      std::error_code ignored;
      fs::create_symlink(entry.path(), dir / name, ignored);
    }
  }
  return dir.string();
}

void install_unit(const FakeSystemd& systemd) {
  fs::create_directories(systemd.unit_file().parent_path());
  std::ofstream(systemd.unit_file()) << "[Service]\nExecStart=/bin/true\n";
}

::brindle::testing::HttpAsk with_header(std::string header) {
  ::brindle::testing::HttpAsk ask;
  ask.headers = {std::move(header)};
  return ask;
}

bool wait_exit_zero(DesktopApp& app) { return app.wait(60s) == std::optional<int>(0); }

TEST(EmbeddedStartup, NotInstalledRunsTheEngineServesItsApiAndTheWindowLeavesTheGate) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  auto started = started_after_the_page(systemd, started_with(systemd));
  auto& app = *started;
  ASSERT_TRUE(printed(app, kEmbeddedLines.back())) << app.out() << app.err();
  EXPECT_THAT(out_lines(app), ElementsAreArray(kEmbeddedLines));
  EXPECT_THAT(service_events_once(app, 3),
              ElementsAre(event("service:mode", "embedded"), event("service:starting", "Starting embedded Brindle..."),
                          event("service:ready", "Embedded Brindle is ready!")));
  // Stored before it was printed, once, with the stored mode.
  const auto stored = hook_records(app, "mode_stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (Json{{"mode_stored", "embedded"}, {"state", "embedded"}, {"out_lines", 4}}));

  const auto live = ::brindle::testing::http_request("http://127.0.0.1:7333/livez");
  EXPECT_GE(live.status, 200);
  EXPECT_LT(live.status, 300);
  const auto foreign =
      ::brindle::testing::http_request("http://127.0.0.1:7333/livez", with_header("Origin: https://evil.test"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"Origin not allowed"})");

  // Past the gate, the dashboard sets itself up (the spinner) or says why it
  // could not (this manifest's host does not resolve).
  EXPECT_TRUE(eventually(
      [&] {
        auto text = app.eval("return document.body.innerText;");
        if (!text.is_string()) return false;
        const auto page = text.get<std::string>();
        const bool dashboard = page.find("Initializing Brindle") != std::string::npos ||
                               page.find("Brindle could not be set up") != std::string::npos;
        return dashboard && page.find("Starting Brindle service...") == std::string::npos;
      },
      60s, 200ms))
      << app.eval("return document.body.innerText;");
  EXPECT_THAT(own_lines(app.err()), Not(HasSubstr("API server error")));
}

TEST(EmbeddedStartup, TheInstallationCheckFailingChoosesTheEmbeddedEngine) {
  struct Case {
    const char* name;
    bool real_systemctl;  // else no manager on PATH
    std::string line_start;
  };
  const Case cases[] = {
      {"no manager", false, "⚠️  Error checking service installation: Failed to detect service manager: "},
      {"real systemctl without a user manager", true,
       "⚠️  Error checking service installation: Failed to check service status: "},
  };
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  for (const auto& c : cases) {
    FakeSystemd systemd;  // its XDG directories only
    ::brindle::testing::TempDir bin;
    AppOptions options;
    options.no_startup = false;
    options.path = c.real_systemctl ? std::string("/usr/bin:/bin") : path_without_manager(bin / "bin");
    DesktopApp app(options);
    ASSERT_TRUE(printed(app, "✅ API server started on port 7333")) << c.name << app.out() << app.err();
    const auto lines = out_lines(app);
    ASSERT_GE(lines.size(), 4u) << c.name;
    EXPECT_THAT(lines[2], ::testing::StartsWith(c.line_start)) << c.name;
    EXPECT_GT(lines[2].size(), c.line_start.size()) << c.name;
    EXPECT_EQ(lines[3], "💻 Using embedded Brindle mode") << c.name;
    app.signal(SIGTERM);
    EXPECT_TRUE(wait_exit_zero(app)) << c.name;
  }
}

TEST(EmbeddedStartup, InstalledButSilentChoosesTheEmbeddedEngine) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  install_unit(systemd);
  DesktopApp app(started_with(systemd));
  ASSERT_TRUE(printed(app, "✅ API server started on port 7333")) << app.out() << app.err();
  const auto lines = out_lines(app);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[2], "✅ External service found in system service manager");
  EXPECT_EQ(lines[3], "🏥 External service health check: not healthy");
  EXPECT_EQ(lines[4], "⚠️  External service installed but not healthy, will use embedded mode");
  EXPECT_EQ(lines[5], "💻 Using embedded Brindle mode");
}

// Dialogs suspend their tasks: with two open on a two-worker runtime the
// API still answers.
TEST(EmbeddedStartup, TwoOpenDialogsOnTwoWorkersLeaveTheApiAnswering) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  // Inherited by the application: one runtime worker per core of its mask.
  cpu_set_t two = ::brindle::testing::first_allowed_cpus(2);
  ASSERT_EQ(CPU_COUNT(&two), 2);
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  FakeSystemd systemd;
  DesktopApp app(started_with(systemd));
  ASSERT_TRUE(printed(app, kEmbeddedLines.back())) << app.out() << app.err();
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  // One request after the other: a dialog mapped while the keys are sent
  // would take them.
  for (std::size_t open = 1; open <= 2; ++open) {
    ASSERT_TRUE(press_keys(windows.front(), "alt+F4", [&] { return windows_named("Confirm Exit").size() == open; }))
        << open;
  }
  const auto live = ::brindle::testing::http_request("http://127.0.0.1:7333/livez");
  EXPECT_GE(live.status, 200);
  EXPECT_LT(live.status, 300);
}

// A stand-in daemon answering the status path on 7333.
std::unique_ptr<::brindle::testing::BackgroundProgram> stand_in(const fs::path& dir) {
  auto program = std::make_unique<::brindle::testing::BackgroundProgram>(
      BRINDLE_STAND_IN_PATH, std::vector<std::string>{"7333", "200"}, dir, "stand-in");
  EXPECT_TRUE(program->wait_for_line("ready"));
  return program;
}

// The application started, with its page shown, beside a healthy daemon
// stand-in whose unit the fake service manager knows.
struct BesideADaemon {
  FakeSystemd systemd;
  ::brindle::testing::TempDir dir;
  std::unique_ptr<::brindle::testing::BackgroundProgram> daemon = stand_in(dir.path());
  std::unique_ptr<DesktopApp> app;
  BesideADaemon() {
    install_unit(systemd);
    app = started_after_the_page(systemd, started_with(systemd));
  }
};

TEST(ExternalStartup, AHealthyDaemonIsUsedAndASignalEndsOnlyTheApplication) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  BesideADaemon beside;
  auto& daemon = beside.daemon;
  auto& app = *beside.app;
  ASSERT_TRUE(printed(app, "✅ External Brindle is healthy")) << app.out() << app.err();
  const std::vector<std::string> startup = {
      "🚀 Detecting Brindle service mode...",
      "🔍 Detecting service mode...",
      "✅ External service found in system service manager",
      "🏥 External service health check: healthy",
      "📡 Using external Brindle service",
      "📍 Service mode: external",
      "Using external Brindle service",
      "✅ External Brindle is healthy",
  };
  EXPECT_THAT(out_lines(app), ElementsAreArray(startup));
  EXPECT_THAT(service_events_once(app, 4),
              ElementsAre(event("service:mode", "external"),
                          event("service:starting", "Connecting to external Brindle..."),
                          event("service:health_check", "Waiting for service to become healthy"),
                          event("service:ready", "External Brindle is ready!")));
  const auto stored = hook_records(app, "mode_stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (Json{{"mode_stored", "external"}, {"state", "external"}, {"out_lines", 5}}));
  // Nothing of the application's own on 7333: no API was started.
  for (const auto& record : app.records("log")) EXPECT_THAT(record.dump(), Not(HasSubstr("Starting Brindle API")));

  app.signal(SIGTERM);
  EXPECT_TRUE(wait_exit_zero(app));
  EXPECT_THAT(lines_after(out_lines(app), startup.size()),
              ElementsAre("Received terminate signal", "Graceful shutdown initiated: system signal"));
  EXPECT_FALSE(daemon->wait(0ms).has_value());
}

TEST(ExternalStartup, ADaemonGoneDuringTheWaitLeavesTheApplicationWithoutAnEngine) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  BesideADaemon beside;
  auto& daemon = beside.daemon;
  auto& app = *beside.app;
  // The wait's first probe comes 500 ms after this line.
  ASSERT_TRUE(printed(app, "📡 Using external Brindle service", 60s)) << app.out() << app.err();
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait(10s));
  const std::string line = "External Brindle service not healthy: Service failed to become healthy within 10 seconds";
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = err_lines(app);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      60s, 100ms))
      << app.err();
  const Json not_healthy =
      event("service:error", "External service not healthy: Service failed to become healthy within 10 seconds");
  EXPECT_EQ(last_service_event_once(app, not_healthy), not_healthy);
  EXPECT_FALSE(app.wait(500ms).has_value());
  EXPECT_EQ(out_lines(app).back(), "Using external Brindle service");
}

TEST(Shutdown, ASignalBeforeTheEngineIsStoredOnlyAnnounces) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  systemd.hold("show");
  DesktopApp app(started_with(systemd));
  // Printed just before the held `show`: the signal comes while detection waits.
  ASSERT_TRUE(printed(app, "🔍 Detecting service mode...")) << app.err();
  app.signal(SIGTERM);
  EXPECT_TRUE(wait_exit_zero(app));
  systemd.release();
  const auto lines = out_lines(app);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines_after(lines, lines.size() - 2),
              ElementsAre("Received terminate signal", "Graceful shutdown initiated: system signal"));
  EXPECT_THAT(own_lines(app.out()), Not(HasSubstr("Stopping embedded")));
}

TEST(Shutdown, ATakenPortLeavesTheEngineRunningWithoutItsApi) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::brindle::testing::TakenPort taken(7333);
  FakeSystemd systemd;
  auto started = started_after_the_page(systemd, started_with(systemd));
  auto& app = *started;
  const std::string error_line = "API server error: 127.0.0.1:7333: Address already in use (os error 98)";
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = err_lines(app);
        return std::find(lines.begin(), lines.end(), error_line) != lines.end();
      },
      60s, 50ms))
      << app.err();
  int error_lines = 0;
  for (const auto& l : err_lines(app)) error_lines += l.starts_with("API server error: ") ? 1 : 0;
  EXPECT_EQ(error_lines, 1);
  ASSERT_TRUE(printed(app, "✅ Embedded Brindle orchestrator started successfully"));
  EXPECT_EQ(out_lines(app).back(), "✅ Embedded Brindle orchestrator started successfully");
  for (const auto& e : service_events(app)) EXPECT_NE(e.value("event", ""), "service:ready");
  EXPECT_FALSE(app.wait(500ms).has_value());

  app.signal(SIGTERM);
  EXPECT_TRUE(wait_exit_zero(app));
  EXPECT_EQ(out_lines(app).back(), "API server shutdown signal sent");
}

// Another user on [::1]:7333 received the window's requests (the page said
// localhost, which WebKit tries on [::1] first) and the page showed its
// answers. Now the embedded API does not start beside it, and the page asks
// only 127.0.0.1.
TEST(Shutdown, AnotherUsersServerOnIpv6LoopbackGetsNoneOfTheWindowsTraffic) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::brindle::testing::AnotherUsersServer squatter("::1", 7333);
  ASSERT_EQ(squatter.wait_ready(), 7333) << squatter.program().err();
  FakeSystemd systemd;
  auto started = started_after_the_page(systemd, started_with(systemd));
  auto& app = *started;
  const std::string error_line = "API server error: [::1]:7333: Address already in use (os error 98)";
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = err_lines(app);
        return std::find(lines.begin(), lines.end(), error_line) != lines.end();
      },
      60s, 50ms))
      << "awaited \"" << error_line << "\", saw: " << app.err();
  for (const auto& e : service_events(app)) EXPECT_NE(e.value("event", ""), "service:ready");
  // The gate probes every 500 ms: the server saw the page within a second
  // or two while it said localhost.
  EXPECT_FALSE(eventually([&] { return !squatter.requests().empty(); }, 10s, 100ms))
      << ::testing::PrintToString(squatter.requests());
  app.signal(SIGTERM);
  EXPECT_TRUE(wait_exit_zero(app));
}

TEST(Shutdown, EngineFailuresShowTheirDialogAndEndTheApplication) {
  struct Case {
    const char* name;
    bool unusable_data_dir;  // a regular file; else the test facade fails the start
    std::string line;
    std::string event;
    std::string title;
    std::string message_start;
    std::string reason;
  };
  const Case cases[] = {
      {"unusable data directory", true, "❌ Failed to create embedded Brindle: ",
       "Failed to create embedded Brindle: ", "Orchestrator Initialization Failed",
       "Failed to initialize Brindle orchestrator.\n\nError: ", "orchestrator initialization failed"},
      {"start fails", false, "❌ Failed to start embedded Brindle: ", "Failed to start embedded Brindle: ",
       "Orchestrator Startup Failed", "Failed to start Brindle orchestrator.\n\nError: ",
       "orchestrator startup failed"},
  };
  const std::string message_end = "\n\nThe application will now exit. Please restart to try again.";
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  for (const auto& c : cases) {
    FakeSystemd systemd;
    AppOptions options = started_with(systemd);
    options.dialog_answers = {"ok"};
    if (c.unusable_data_dir) {
      // The engine's directory a regular file; the web view's own store
      // beside it stays usable, so that the page is there for the events.
      fs::create_directories(systemd.data_dir().parent_path());
      std::ofstream(systemd.data_dir()) << "x";
    } else {
      options.inject = {"engine-start"};
    }
    auto started = started_after_the_page(systemd, options);
    auto& app = *started;
    ASSERT_TRUE(eventually(
        [&] {
          const auto lines = err_lines(app);
          return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(c.line); });
        },
        60s, 20ms))
        << c.name << app.err();
    // The dialog waits for the 3 s pause: not there yet with the line.
    EXPECT_TRUE(dialogs(app).empty()) << c.name;
    EXPECT_TRUE(wait_exit_zero(app)) << c.name;
    std::string error;
    for (const auto& l : err_lines(app)) {
      if (l.starts_with(c.line)) error = l.substr(c.line.size());
    }
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(service_events(app).back(), event("service:error", c.event + error)) << c.name;
    const auto shown = dialogs(app);
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0], (Json{{"title", c.title},
                              {"message", c.message_start + error + message_end},
                              {"kind", "error"},
                              {"buttons", "ok"}}))
        << c.name;
    EXPECT_EQ(out_lines(app).back(), "Graceful shutdown initiated: " + c.reason) << c.name;
    EXPECT_THAT(own_lines(app.out()), Not(HasSubstr("Stopping embedded"))) << c.name;
    EXPECT_TRUE(hook_records(app, "engine").empty()) << c.name;
    for (const auto& record : app.records("log")) {
      EXPECT_THAT(record.dump(), Not(HasSubstr("Starting Brindle API"))) << c.name;
    }
  }
}

// The application with its standard output through a pipe (bash's process
// substitution: the program is the application itself, exec'd), read from
// `file` once the reading end has written it.
AppOptions through_a_pipe(AppOptions options, const fs::path& file) {
  options.program = "/bin/bash";
  options.arguments = {"-c", R"(exec > >(exec cat > "$0"); exec "$1")", file.string(), BRINDLE_DESKTOP_PATH};
  return options;
}

std::vector<fs::path> markers_under(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "instance.json") found.push_back(it->path());
  }
  return found;
}

// The first "pid" anywhere in a marker.
pid_t pid_in(const Json& value) {
  if (value.is_object()) {
    if (auto found = value.find("pid"); found != value.end() && found->is_number()) return found->get<pid_t>();
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (const pid_t pid = pid_in(item); pid > 0) return pid;
    }
  }
  return -1;
}

TEST(Shutdown, ASignalStopsTheRunningServiceAndEveryLineArrivesThroughAPipe) {
  struct Case {
    int signal;
    std::string received;
    bool second_signal;  // a second SIGTERM once the stop has begun
  };
  const Case cases[] = {
      {SIGTERM, "Received terminate signal", true},
      {SIGINT, "Received Ctrl+C signal", false},
  };
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  for (const auto& c : cases) {
    FakeSystemd systemd;
    ::brindle::testing::TempDir dir;
    ::brindle::testing::HttpTestServer archives;
    archives.set("/listener.tar.gz",
                 ::brindle::testing::HttpReply::text(
                     200, ::brindle::testing::build_archive(
                              ::brindle::testing::Container::TarGz,
                              {::brindle::testing::file("bin/server", ::brindle::testing::read_file(BRINDLE_LISTENER_PATH),
                                                        0755)})));
    const fs::path piped = dir / "out";
    DesktopApp app(through_a_pipe(started_with(systemd), piped));
    const auto piped_lines = [&] { return lines_of(own_lines(::brindle::testing::read_file(piped))); };
    ASSERT_TRUE(eventually([&] { return piped_lines().size() >= kEmbeddedLines.size(); }, 60s, 50ms)) << app.err();
    EXPECT_THAT(piped_lines(), ElementsAreArray(kEmbeddedLines));

    const Json manifest = {{"version", "1"},
                           {"services",
                            {{"listener",
                              {{"label", "Listener"},
                               {"type", "binary"},
                               {"source", archives.url("/listener.tar.gz")},
                               {"binary", "bin/server"},
                               {"port", 7400},
                               {"args", {"7400"}},
                               {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}}}}}};
    const auto posted = ::brindle::testing::http_request(
        "http://127.0.0.1:7333/api/manifest",
        ::brindle::testing::HttpAsk{.method = "POST", .headers = {"Content-Type: application/json"}, .body = manifest.dump()});
    ASSERT_EQ(posted.status, 201) << posted.body;
    fs::path marker;
    ASSERT_TRUE(eventually(
        [&] {
          const auto found = markers_under(systemd.data_dir());
          if (found.size() == 1) marker = found.front();
          return found.size() == 1;
        },
        60s, 100ms));
    pid_t child = -1;
    ASSERT_TRUE(eventually(
        [&] {
          auto record = Json::parse(::brindle::testing::read_file(marker), nullptr, false);
          if (record.is_discarded()) return false;
          child = pid_in(record);
          return child > 0;
        },
        30s))
        << ::brindle::testing::read_file(marker);

    app.signal(c.signal);
    if (c.second_signal) {
      ASSERT_TRUE(eventually([&] {
        const auto lines = piped_lines();
        return std::find(lines.begin(), lines.end(), "Stopping embedded Brindle orchestrator...") != lines.end();
      }));
      app.signal(SIGTERM);
    }
    EXPECT_TRUE(wait_exit_zero(app)) << c.received;
    std::vector<std::string> expected = kSignalLines;
    expected[0] = c.received;
    ASSERT_TRUE(eventually([&] { return piped_lines().size() == kEmbeddedLines.size() + expected.size(); }, 10s))
        << ::brindle::testing::read_file(piped);
    EXPECT_THAT(lines_after(piped_lines(), kEmbeddedLines.size()), ElementsAreArray(expected));
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, 10s)) << c.received;
    EXPECT_FALSE(fs::exists(marker)) << c.received;
  }
}

// The main thread's blocked signals, from /proc (0 when unreadable).
unsigned long long blocked_signals(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// SIGTERM 0.15, 0.5 and 1.2 s after exec once ended the application by the
// signal: its handler was installed only when the signal task first ran.
TEST(Shutdown, SigtermEarlyInStartUpEndsThroughTheShutdown) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const unsigned long long shutdown_signals = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  for (int signal : {SIGTERM, SIGINT}) {
    DesktopApp app;
    // Sent as soon as main has blocked them, long before the signal task runs.
    ASSERT_TRUE(eventually([&] { return (blocked_signals(app.pid()) & shutdown_signals) == shutdown_signals; }, 10s, 5ms))
        << signal;
    app.signal(signal);
    EXPECT_TRUE(wait_exit_zero(app)) << signal << app.err();
    EXPECT_THAT(app.out(), HasSubstr(signal == SIGTERM ? "Received terminate signal" : "Received Ctrl+C signal"));
  }
}

// A user who starts a program in a directory that holds a file named
// dialog-answers, with no test variable set: the close request still asks.
// The product has no hooks; the test program's are off without their
// directory.
class WithoutTestVariables : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(WithoutTestVariables, ADialogAnswersFileBesideTheProductChangesNothing) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  FakeSystemd systemd;
  ::brindle::testing::TempDir here;
  ::brindle::testing::write_file(here / "dialog-answers", "yes\nyes\nyes\n");
  ASSERT_EQ(::chdir(here.path().c_str()), 0);
  AppOptions options = started_with(systemd);
  options.test_variables = false;
  options.program = GetParam().second;
  DesktopApp app(options);
  ASSERT_TRUE(printed(app, kEmbeddedLines.back())) << app.out() << app.err();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return !(windows = windows_named("Brindle")).empty(); }, 90s)) << app.err();
  ASSERT_TRUE(press_keys(windows.front(), "alt+F4", [] { return !windows_named("Confirm Exit").empty(); }))
      << "no \"Confirm Exit\"; the program " << (app.wait(0ms) ? "ended" : "runs on") << "\n"
      << app.out() << app.err();
  EXPECT_FALSE(app.wait(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(Programs, WithoutTestVariables,
                         ::testing::Values(std::pair{"Product", BRINDLE_DESKTOP_PRODUCT_PATH},
                                           std::pair{"TestProgram", BRINDLE_DESKTOP_PATH}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace brindle::desktop::testing
