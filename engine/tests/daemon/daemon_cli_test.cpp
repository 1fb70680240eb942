// The engine daemon's command line and lifetime when started by hand: bad
// input, a taken port, a directory that cannot be made, and a daemon that
// serves its API and stops on SIGINT. SYSTEMD_EXEC_PID is removed from its
// environment: an inherited value could name the daemon by chance (PID reuse,
// a PID namespace) and make it wait for a taken port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "options.hpp"
#include "serve.hpp"
#include "support/background_program.hpp"
#include "support/http_client.hpp"
#include "support/run_harness.hpp"
#include "support/taken_port.hpp"
#include "support/temp_dir.hpp"

namespace brindle::daemon {
namespace {

using testing::BackgroundProgram;
using testing::ChildEnv;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The environment for runs that need no special variables; the taken-port cases build their own,
// since two of them set variables on purpose.
const ChildEnv kByHand{.unset = {kExecPidVariable}};

// The daemon's own failure line, whatever log lines come before it.
bool has_line_starting(const std::string& text, std::string_view prefix) {
  // Compares line by line, so the prefix in the middle of a log line does not count, while text
  // after the prefix on its own line does no harm.
  for (const auto& line : testing::lines_of(text)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}
std::string address_in_use(std::uint16_t port) {
  return std::string(kApiServerErrorPrefix) +
         fmt::format(fmt::runtime(api::kBindFailed), fmt::format("127.0.0.1:{}", port), "Address already in use");
}

// The manual page is made from these two answers.
TEST(DaemonArgsTest, VersionAndHelpAnswerAndExitZero) {
  // Each row needs at least one argument and one expected text, because the loop reads args[0]
  // and, for --version, shown[0].
  struct Case {
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "brindle", {"brindle 1.0.1\n"}},
      {{"--version"}, std::string(kDaemonName), {"brindled 1.0.1\n"}},
      {{"--help"}, "brindle", {"Usage: brindle", "--version", "run", "--api-enabled", "--api-port", "--data-dir"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_daemon_args(c.args, c.program);
    const std::string shown = ::testing::PrintToString(c.args);
    ASSERT_TRUE(std::holds_alternative<DaemonExit>(parsed)) << shown;
    const auto& exit = std::get<DaemonExit>(parsed);
    EXPECT_EQ(exit.code, 0) << shown;
    // A version answer is compared whole, so nothing may be printed around it, and the literal in
    // the row must change with the release. The help is only searched for fragments, which leaves
    // its wording free.
    if (c.args[0] == "--version") {
      EXPECT_EQ(exit.text, c.shown[0]);
      EXPECT_EQ(exit.text, version_line(c.program) + "\n");
    }
    for (const auto& part : c.shown) EXPECT_THAT(exit.text, HasSubstr(part)) << shown;
  }
}

TEST(DaemonArgsTest, ParsesTheShellsCommandLineAndRefusesTheRest) {
  // The defaults are what a row expects when it leaves a field out. Rows that end with an exit
  // code never have them compared.
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: runs
    bool api_enabled = false;
    std::uint16_t port = 7333;
    bool development_origin = false;
  };
  // Port 0 is accepted and must come through as 0, not be replaced by the default. 70000 is above
  // 65535, the most a 16-bit port can hold; cut down to 16 bits it would pass for 4464, so it has
  // to be refused.
  const std::vector<Case> cases = {
      {{"run", "--api-enabled", "--api-port", "7333"}, -1, true, 7333},
      {{"run", "--api-enabled", "--allow-development-origin"}, -1, true, 7333, true},
      {{"run", "--api-enabled", "--api-port", "0"}, -1, true, 0},
      {{"run"}, -1, false, 7333},
      {{}, kUsageExitCode},
      {{"serve"}, kUsageExitCode},
      {{"run", "--api-port"}, kUsageExitCode},
      {{"run", "--api-port", "70000"}, kUsageExitCode},
      {{"run", "--api-port", "x"}, kUsageExitCode},
      {{"run", "--verbose"}, kUsageExitCode},
      {{"run", "--data-dir"}, kUsageExitCode},
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_daemon_args(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    // The sign picks the branch: zero or more expects a DaemonExit with that code, -1 expects
    // options. The ASSERT on the variant comes before each std::get, which throws when the other
    // alternative is held.
    if (c.exit_code >= 0) {
      ASSERT_TRUE(std::holds_alternative<DaemonExit>(parsed)) << shown;
      EXPECT_EQ(std::get<DaemonExit>(parsed).code, c.exit_code) << shown;
      EXPECT_THAT(std::get<DaemonExit>(parsed).text, HasSubstr("Usage")) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<DaemonOptions>(parsed)) << shown;
      EXPECT_EQ(std::get<DaemonOptions>(parsed).api_enabled, c.api_enabled) << shown;
      EXPECT_EQ(std::get<DaemonOptions>(parsed).api_port, c.port) << shown;
      EXPECT_EQ(std::get<DaemonOptions>(parsed).allow_development_origin, c.development_origin) << shown;
    }
  }
}

TEST(DaemonArgsTest, CountsAsStartedByTheServiceManagerOnlyWhenNamedItself) {
  struct Case {
    const char* exec_pid;
    pid_t self;
    bool expected;
  };
  // Only the exact decimal text of the process's own PID counts. Spaces, a sign or trailing
  // letters refuse it even where a lenient number parser would still read 4242, and the twenty
  // nines do not fit in 64 bits.
  const std::vector<Case> cases = {
      {"4242", 4242, true},  {nullptr, 4242, false}, {"", 4242, false},    {"4241", 4242, false},
      {"4242 ", 4242, false}, {" 4242", 4242, false}, {"4242x", 4242, false}, {"-4242", 4242, false},
      {"99999999999999999999", 4242, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_by_service_manager(c.exec_pid, c.self), c.expected) << (c.exec_pid ? c.exec_pid : "(unset)");
  }
}

TEST(DaemonCliTest, UnknownArgumentPrintsUsageAndStartsNothing) {
  TempDir dir;
  // The bad argument comes last, after a valid --data-dir, so the final check shows that the
  // directory is not made while the earlier arguments are being read.
  auto run = testing::run_program(BRINDLED_PATH, {"run", "--data-dir", (dir / "data").string(), "--bogus"}, kByHand);
  EXPECT_EQ(run.exit_code, kUsageExitCode);
  EXPECT_THAT(run.err, HasSubstr("Usage"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// The engine used to be built before the bind: a daemon that failed on a
// taken port left its directories and brindle.db behind.
TEST(DaemonCliTest, TakenPortByHandIsAnApiServerErrorAndLeavesTheDataDirectoryUntouched) {
  struct Case {
    std::string name;
    ChildEnv env;
  };
  // The last row names this test process, which is alive while the daemon runs as another process,
  // so the variable holds a valid PID that cannot be the daemon's.
  const std::vector<Case> cases = {
      {"no service manager variable", kByHand},
      {"INVOCATION_ID alone, as inherited from a user service",
       {.unset = {kExecPidVariable}, .set = {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}}}},
      {"SYSTEMD_EXEC_PID naming another process",
       {.set = {{kExecPidVariable, std::to_string(::getpid())}, {"INVOCATION_ID", "0123456789abcdef"}}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Declared inside the loop and before the run: the port must stay held until the daemon has
    // tried to bind it, and each case gets its own port and empty directory.
    testing::TakenPort taken;
    auto run = testing::run_program(BRINDLED_PATH,
                                    {"run", "--api-enabled", "--api-port", std::to_string(taken.port), "--data-dir",
                                     (dir / "data").string(), "--cache-dir", (dir / "cache").string()},
                                    c.env);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_TRUE(has_line_starting(run.err, address_in_use(taken.port))) << c.name << ": " << run.err;
    // A daemon that took itself for the service manager's would wait for the port instead of
    // failing.
    EXPECT_THAT(run.out, Not(HasSubstr("Waiting for"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "cache")) << c.name;
  }
}

TEST(DaemonCliTest, DataDirectoryThatCannotBeMadeIsTheEnginesError) {
  TempDir dir;
  // A regular file as the parent makes directory creation fail with ENOTDIR, for root as well,
  // which a directory without write permission would not do.
  testing::write_file(dir / "file", "not a directory");
  // Port 0 lets the kernel pick a free port, so a taken one cannot be the cause of the exit.
  auto run = testing::run_program(BRINDLED_PATH, {"run", "--api-enabled", "--api-port", "0", "--data-dir",
                                                  (dir / "file" / "data").string(), "--cache-dir",
                                                  (dir / "cache").string()},
                                  kByHand);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("Not a directory"));
}

TEST(DaemonCliTest, ServesItsApiAndStopsOnSigint) {
  TempDir dir;
  BackgroundProgram daemon(BRINDLED_PATH,
                           {"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir / "data").string(),
                            "--cache-dir", (dir / "cache").string()},
                           dir.path(), "daemon", kByHand);
  // The daemon was given port 0, so its real port is known only from this line; what is returned
  // starts with the number. Waiting for it also keeps the first request from coming too early.
  auto address = daemon.wait_for_line("listening 127.0.0.1:");
  ASSERT_TRUE(address) << daemon.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(*address));

  EXPECT_EQ(testing::http_request(testing::loopback_url(port, "/livez")).status, 200);
  const auto status = testing::http_request(testing::loopback_url(port, "/api/orchestrator/status")).status;
  EXPECT_GE(status, 200);
  EXPECT_LT(status, 300);

  // A second daemon on the same port leaves and the first keeps serving.
  auto second = testing::run_program(BRINDLED_PATH, {"run", "--api-enabled", "--api-port", std::to_string(port),
                                                     "--data-dir", (dir / "data").string(), "--cache-dir",
                                                     (dir / "cache").string()},
                                     kByHand);
  // Both daemons share the data and cache directories, yet the error has to be the one about the
  // port.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(has_line_starting(second.err, address_in_use(port))) << second.err;
  EXPECT_EQ(testing::http_request(testing::loopback_url(port, "/livez")).status, 200);

  daemon.signal(SIGINT);
  // Exit code 0 shows that the daemon handled the signal and shut down; death by SIGINT itself
  // would be reported as 128 + 2 = 130.
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace brindle::daemon
