#include "reconciler/health/health.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "health_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text/time.hpp"

namespace brindle::health_test {
namespace {

using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;
using reconciler::HealthStatus;
using testing::LogCapture;
using testing::field_value;
using namespace std::chrono_literals;

template <class M>
HealthCheckConfig config_with(M m, std::string timeout = "1s") {
  HealthCheckConfig c;
  c.method.value = std::move(m);
  c.timeout = std::move(timeout);
  return c;
}

class HealthTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4}};
  LogCapture logs;
};

// ---- HTTP ----

TEST_F(HealthTest, HttpStatusAgainstAcceptedCodes) {
  struct Case {
    int status;
    std::optional<std::vector<std::uint16_t>> expected;
    HealthStatus want;
  };
  const Case cases[] = {
      {200, std::nullopt, HealthStatus::healthy()},
      {204, std::nullopt, HealthStatus::unhealthy("Unexpected HTTP status: 204")},
      {204, std::vector<std::uint16_t>{200, 204}, HealthStatus::healthy()},
      {503, std::nullopt, HealthStatus::unhealthy("Unexpected HTTP status: 503")},
      {200, std::vector<std::uint16_t>{}, HealthStatus::unhealthy("Unexpected HTTP status: 200")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponder server(c.status);
    auto info = check(rt, instance_on(server.port()), config_with(HealthCheckMethod::Http{"/health", c.expected}));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->status, c.want);
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST_F(HealthTest, HealthyHttpCheckSchedulesNextAfterInterval) {
  HttpResponder server(200);
  auto config = config_with(HealthCheckMethod::Http{"/health", std::nullopt});
  config.interval = "10s";
  auto info = check(rt, instance_on(server.port()), config);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, HealthStatus::healthy());
  ASSERT_TRUE(info->last_check && info->next_check);
  const auto gap = *info->next_check - *info->last_check;
  EXPECT_GE(gap, 10s);
  EXPECT_LT(gap, 10s + 50ms);
  auto passed = logs.find("HTTP health check passed");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->level, log::Level::Info);
  EXPECT_EQ(passed->target, reconciler::kHealthTarget);
  EXPECT_EQ(field_value(*passed, "status_code"), "200");
  EXPECT_EQ(field_value(*passed, "service"), "svc");
  auto done = logs.find("Health check completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(field_value(*done, "method"), "http");
}

TEST_F(HealthTest, HttpServerThatNeverAnswersTimesOut) {
  HttpResponder server(200, /*silent=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto info = check(rt, instance_on(server.port()), config_with(HealthCheckMethod::Http{"/health", std::nullopt}, "1s"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, HealthStatus::unhealthy("Request timed out"));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);  // only catches a hang
  auto event = logs.find("HTTP health check timed out");
  ASSERT_TRUE(event);
  EXPECT_EQ(field_value(*event, "timeout_ms"), "1000");
}

TEST_F(HealthTest, HttpRequestFailuresAreUnhealthyAndSendNothingElsewhere) {
  HttpResponder server(200);
  const std::string prefix = "Request failed: ";
  for (std::string endpoint : {"health", "@evil.example/x", ":1/x", ""}) {
    SCOPED_TRACE(endpoint);
    auto info = check(rt, instance_on(server.port()), config_with(HealthCheckMethod::Http{endpoint, std::nullopt}));
    ASSERT_TRUE(info);
    if (endpoint.empty()) {
      EXPECT_EQ(info->status, HealthStatus::healthy());
      continue;
    }
    ASSERT_TRUE(info->status.is_unhealthy());
    EXPECT_EQ(info->status.reason().rfind(prefix, 0), 0u) << info->status.reason();
  }
  EXPECT_EQ(server.requests(), 1);  // only the empty endpoint reached the server

  auto refused = check(rt, instance_on(closed_port()), config_with(HealthCheckMethod::Http{"/health", std::nullopt}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.reason().rfind(prefix, 0), 0u) << refused->status.reason();
  EXPECT_TRUE(logs.contains(log::Level::Error, "HTTP health check failed"));
}

// The probe reads the final head and nothing after it: a status in pieces,
// interim heads, a body that never comes, a service on ::1 alone.
TEST_F(HealthTest, HttpProbeReadsTheFinalHeadOfWhatTheServiceAnswers) {
  using After = ScriptedResponder::After;
  struct Case {
    const char* name;
    int family;
    std::vector<std::string> chunks;
    After after;
    std::string reason;  // empty: healthy
  };
  const Case cases[] = {
      {"head in pieces, body never sent", AF_INET, {"HTT", "P/1.1 2", "00 OK\r\nContent-Length: 100\r\n", "\r\n"},
       After::Hold, ""},
      {"interim head first", AF_INET, {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}, After::Close, ""},
      {"IPv6 loopback only", AF_INET6, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, After::Close, ""},
      {"not HTTP", AF_INET, {"SSH-2.0-OpenSSH_9.2\r\n"}, After::Hold, "Request failed: the answer is not an HTTP response"},
      {"nothing at all", AF_INET, {}, After::Close, "Request failed: Empty reply from the server"},
      {"cut short", AF_INET, {"HTTP/1.1 200 OK\r\n"}, After::Close,
       "Request failed: Connection closed before the response head ended"},
      {"interim head alone", AF_INET, {"HTTP/1.1 100 Continue\r\n\r\n"}, After::Hold, "Request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponder server(c.family, c.chunks, c.after);
    auto info = check(rt, instance_on(server.port()), config_with(HealthCheckMethod::Http{"/health", std::nullopt}));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->status, c.reason.empty() ? HealthStatus::healthy() : HealthStatus::unhealthy(c.reason));
  }
}

TEST_F(HealthTest, HttpProbeSendsOneGetWithItsHost) {
  HttpResponder server(200);
  auto info = check(rt, instance_on(server.port()), config_with(HealthCheckMethod::Http{"/ready?deep=1", std::nullopt}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, HealthStatus::healthy());
  EXPECT_EQ(server.last_request(),
            "GET /ready?deep=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n");
}

// A binary service declared without a port kept the default HTTP check,
// which probed port 0, failed every time and made the restart policy
// restart a healthy service for as long as it was declared.
TEST_F(HealthTest, ProbeWithNoPortToProbeIsNotRunAndStaysUnknown) {
  struct Case {
    const char* name;
    manifest::HealthCheckMethod method;
  };
  const Case cases[] = {
      {"http", {HealthCheckMethod::Http{"/health", std::nullopt}}},
      {"tcp", {HealthCheckMethod::Tcp{}}},
  };
  const std::string warning = "Health check of service 'svc' not run: no port to probe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    HealthCheckConfig config;
    config.method = c.method;
    config.timeout = "1s";
    auto instance = instance_on(std::nullopt);
    auto first = check(rt, instance, config);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->status, HealthStatus::unknown());
    EXPECT_EQ(first->consecutive_failures, 0u);
    EXPECT_TRUE(first->next_check);
    EXPECT_TRUE(logs.contains(log::Level::Warn, warning));

    // Once per start: a check after one was recorded says it at debug only.
    logs.clear();
    instance.status.health = *first;
    auto again = check(rt, instance, config);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, HealthStatus::unknown());
    EXPECT_FALSE(logs.contains(log::Level::Warn, warning));
    EXPECT_TRUE(logs.contains(log::Level::Debug, warning));
  }
}

// ---- TCP ----

TEST_F(HealthTest, TcpUsesMethodPortBeforeInstancePort) {
  std::uint16_t open = 0;
  auto listener = listen_loopback(open);
  const std::uint16_t closed = closed_port();

  auto own = check(rt, instance_on(closed), config_with(HealthCheckMethod::Tcp{open}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, HealthStatus::healthy());
  EXPECT_TRUE(logs.contains(log::Level::Info, "TCP health check passed"));

  auto fallback = check(rt, instance_on(open), config_with(HealthCheckMethod::Tcp{}));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, HealthStatus::healthy());

  auto refused = check(rt, instance_on(open), config_with(HealthCheckMethod::Tcp{closed}));
  ASSERT_TRUE(refused);
  const std::string prefix = "TCP connection failed on port " + std::to_string(closed) + ": ";
  EXPECT_EQ(refused->status.reason().rfind(prefix, 0), 0u) << refused->status.reason();
  auto warn = logs.find("TCP health check failed: connection refused");
  ASSERT_TRUE(warn);
  EXPECT_EQ(field_value(*warn, "port"), std::to_string(closed));
}

// The connect moved from a blocking thread to the runtime's reactor with a
// timer of its own: a connect that never completes (the listener's queue is
// full, its SYN dropped) must still end at the check's timeout, as unhealthy,
// and not hang the probe until the outer limit.
TEST_F(HealthTest, TcpConnectThatNeverCompletesTimesOut) {
  std::uint16_t port = 0;
  auto listener = listen_loopback(port);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the accept queue; nobody accepts, so the probe's SYN goes unanswered.
  std::vector<os::UniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(std::move(fd));
  }
  std::this_thread::sleep_for(100ms);
  auto info = check(rt, instance_on(port), config_with(HealthCheckMethod::Tcp{}, "300ms"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->status, HealthStatus::unhealthy("TCP connection timed out on port " + std::to_string(port)));
  auto event = logs.find("TCP health check timed out");
  ASSERT_TRUE(event);
  EXPECT_EQ(field_value(*event, "timeout_ms"), "300");
}

// ---- command ----

std::size_t count_in_group(pid_t pgid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pgid) {
      std::ifstream stat(entry.path() / "stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      const auto close = all.rfind(')');
      if (close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z') ++n;
    }
  }
  return n;
}

TEST_F(HealthTest, CommandExitCodes) {
  struct Case {
    std::vector<std::string> command;
    std::optional<std::int32_t> expected;
    std::string reason;  // empty: healthy
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, std::nullopt, ""},
      {{"true"}, std::nullopt, ""},
      {{"sh", "-c", "exit 3"}, std::nullopt, "Command exited with code 3 (expected 0)"},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -9 $$"}, -1, ""},
      {{"sh", "-c", "exit 0"}, 256, "Command exited with code 0 (expected 256)"},
      {{}, std::nullopt, "No command configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "[]" : c.command.back());
    auto info = check(rt, instance_on(std::nullopt), config_with(HealthCheckMethod::Exec{c.command, c.expected}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, c.reason.empty() ? HealthStatus::healthy() : HealthStatus::unhealthy(c.reason));
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Empty command provided for exec health check"));
  auto failed = logs.find("Exec health check failed: unexpected exit code");
  ASSERT_TRUE(failed);
  EXPECT_EQ(field_value(*failed, "command"), R"(["sh", "-c", "exit 3"])");
  EXPECT_EQ(field_value(*failed, "actual"), "3");
}

TEST_F(HealthTest, MissingProgramIsCommandFailed) {
  auto info = check(rt, instance_on(std::nullopt),
                    config_with(HealthCheckMethod::Exec{{"/nonexistent/brindle-probe"}, std::nullopt}));
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->status.is_unhealthy());
  EXPECT_EQ(info->status.reason().rfind("Command failed: ", 0), 0u) << info->status.reason();
  EXPECT_TRUE(logs.contains(log::Level::Error, "Exec health check failed: command error"));
}

// The command's output went to a pipe nobody read, so a command that printed
// anything died of SIGPIPE and was judged unhealthy with code -1.
TEST_F(HealthTest, CommandOutputDoesNotKillTheCommand) {
  const std::vector<std::string> commands[] = {
      {"sh", "-c", "sleep 0.1; echo hi; exit 0"},
      {"sh", "-c", "sleep 0.1; echo oops >&2; exit 0"},
      {"sh", "-c", "head -c 1000000 /dev/zero; exit 0"},
  };
  for (const auto& command : commands) {
    // A limit far above the commands' time: this is about their output.
    auto info =
        check(rt, instance_on(std::nullopt), config_with(HealthCheckMethod::Exec{command, std::nullopt}, "30s"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, HealthStatus::healthy()) << command.back() << ": " << info->status.reason();
  }
}

// Subreaper for one test only: the rest of the program keeps the kernel's
// reparenting to init.
class SubreaperScope {
 public:
  SubreaperScope() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, previous_); }
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;

 private:
  int previous_ = 0;
};

TEST_F(HealthTest, TimedOutCommandLeavesNothingRunning) {
  SubreaperScope subreaper;  // the killed grandchild comes back to us to be reaped
  testing::TempDir dir;
  const auto pid_file = dir / "pid";
  const std::string script = "echo $$ > '" + pid_file.string() + "'; sleep 30; true";
  const auto start = std::chrono::steady_clock::now();
  auto info = check(rt, instance_on(std::nullopt), config_with(HealthCheckMethod::Exec{{"sh", "-c", script}, std::nullopt}, "1s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // only catches a hang
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, HealthStatus::unhealthy("Command timed out"));
  auto event = logs.find("Exec health check timed out");
  ASSERT_TRUE(event);
  EXPECT_EQ(field_value(*event, "timeout_ms"), "1000");

  const pid_t pgid = std::stoi(testing::read_file(pid_file));
  std::this_thread::sleep_for(200ms);
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  EXPECT_EQ(count_in_group(pgid), 0u);
}

// ---- log pattern ----

class LogPatternTest : public HealthTest {
 protected:
  Result<HealthInfo> run(const std::string& content, std::string pattern, bool indicates_health = true) {
    testing::write_file(log_, content);
    return run_on(log_, std::move(pattern), indicates_health);
  }
  Result<HealthInfo> run_on(std::optional<std::filesystem::path> path, std::string pattern, bool indicates_health = true) {
    auto instance = instance_on(std::nullopt);
    instance.status.stdout_path = std::move(path);
    return check(rt, instance, config_with(HealthCheckMethod::LogPattern{std::move(pattern), indicates_health}));
  }
  testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "stdout.log";
};

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST_F(LogPatternTest, WindowAndLineEndings) {
  struct Case {
    std::string name;
    std::string content;
    std::string pattern;
    bool indicates_health;
    bool healthy;
  };
  std::string old_match;
  for (int i = 0; i < 500; ++i) old_match += "READY old\n";
  old_match += numbered_lines(1, 1000);
  const Case cases[] = {
      {"match only before the last 1000 lines", old_match, "READY", true, false},
      {"match in the 1000th line from the end", "READY\n" + numbered_lines(1, 999), "READY", true, true},
      {"last line without a line feed", "a\nb\nREADY", "READY$", true, true},
      {"carriage return and line feed", "READY\r\nnext\r\n", "^READY$", true, true},
      {"two lines never match together", "RE\nADY\n", "RE\\nADY", true, false},
      {"empty file", "", "READY", true, false},
      {"empty file, inverted", "", "PANIC", false, true},
      {"found, inverted", "PANIC now\n", "PANIC", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = run(c.content, c.pattern, c.indicates_health);
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->status.kind() == HealthStatus::Kind::Healthy, c.healthy) << info->status.reason();
  }
}

TEST_F(LogPatternTest, Reasons) {
  auto missing = run("x\n", "READY");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, HealthStatus::unhealthy("Pattern 'READY' not found in logs"));
  auto found = run("PANIC\n", "PANIC", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, HealthStatus::unhealthy("Pattern 'PANIC' found in logs (indicates failure)"));

  auto invalid = run_on(std::nullopt, "(unbalanced");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status.reason().rfind("Invalid pattern: ", 0), 0u) << invalid->status.reason();
  auto no_path = run_on(std::nullopt, "READY");
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->status, HealthStatus::unhealthy("No log file configured"));
  auto gone = run_on(dir_ / "deleted.log", "READY");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, HealthStatus::unhealthy("Log file not found"));
  auto done = logs.find("Health check completed");
  ASSERT_TRUE(done);
  EXPECT_EQ(field_value(*done, "method"), "log_pattern");
}

TEST_F(LogPatternTest, UnreadableLogIsAnIoError) {
  auto bad_utf8 = run("ok\n\xff\xfe\n", "ok");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), BrindleError::Kind::Io);
  EXPECT_TRUE(logs.find("Health check completed"));

  if (::geteuid() != 0) {
    testing::write_file(log_, "READY\n");
    ::chmod(log_.c_str(), 0);
    auto denied = run_on(log_, "READY");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), BrindleError::Kind::Io);
  }
}

// ---- failure count ----

TEST_F(HealthTest, FailureCountContinuesFromTheInstance) {
  struct Case {
    std::vector<std::string> command;
    std::uint32_t before;
    std::uint32_t after;
  };
  const Case cases[] = {{{"false"}, 4, 5}, {{"true"}, 4, 0}, {{"false"}, 0, 1}};
  for (const auto& c : cases) {
    auto instance = instance_on(std::nullopt);
    instance.status.health.consecutive_failures = c.before;
    auto config = config_with(HealthCheckMethod::Exec{c.command, std::nullopt}, "not a duration");
    config.retries = 0;
    config.delay = "1h";
    auto info = check(rt, instance, config);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->consecutive_failures, c.after);
    ASSERT_TRUE(info->last_check && info->next_check);
    EXPECT_GE(*info->next_check, *info->last_check);
  }
}

// ---- schedule ----

TEST(HealthSchedule, ShouldCheck) {
  LogCapture logs;
  reconciler::HealthChecker checker;
  HealthCheckConfig config;
  const auto now = utils::now_utc();
  struct Case {
    std::optional<utils::Timestamp> next;
    bool due;
    std::string message;
    std::optional<std::string> seconds_until;
  };
  const Case cases[] = {
      {std::nullopt, true, "No next_check time set, health check should be performed", std::nullopt},
      {now, true, "Health check is due", std::nullopt},
      {now - 5s, true, "Health check is due", std::nullopt},
      {now + 60s, false, "Health check not yet due", "59"},
      {now + 3600s, false, "Health check not yet due", "3599"},
  };
  for (const auto& c : cases) {
    logs.clear();
    reconciler::HealthInfo info;
    info.next_check = c.next;
    EXPECT_EQ(checker.should_check(info, config), c.due);
    auto event = logs.find(c.message);
    ASSERT_TRUE(event) << c.message;
    if (c.seconds_until) {
      EXPECT_EQ(field_value(*event, "seconds_until"), c.seconds_until);
    }
  }
}

TEST(HealthSchedule, NextCheckFromInterval) {
  reconciler::HealthChecker checker;
  struct Case {
    std::string interval;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {{"10s", 10s}, {"1m", 60s}, {"0s", 0s}, {"", 10s}, {"15", 10s}, {"soon", 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    HealthCheckConfig config;
    config.interval = c.interval;
    const auto before = utils::now_utc();
    const auto next = checker.calculate_next_check(config);
    const auto after = utils::now_utc();
    EXPECT_GE(next, before + c.want);
    EXPECT_LE(next, after + c.want);
  }
  HealthCheckConfig immediate;
  immediate.interval = "0s";
  reconciler::HealthInfo info;
  info.next_check = checker.calculate_next_check(immediate);
  EXPECT_TRUE(checker.should_check(info, immediate));
  HealthCheckConfig far;
  far.interval = "290y";
  EXPECT_EQ(checker.calculate_next_check(far), utils::Timestamp::max());
}

}  // namespace
}  // namespace brindle::health_test
