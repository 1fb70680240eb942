#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brindle::desktop::testing {
namespace {

constexpr const char* kInsideVariable = "BRINDLE_TEST_IN_DESKTOP_SESSION";

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool namespaces_available() {
  return geteuid() == 0 && std::system("command -v unshare >/dev/null 2>&1") == 0;
}

struct SessionOutcome {
  int status = -1;
  std::string output;
  bool stalled = false;  // ended by us: the test had not begun in time
};

// What runs in the session, one line each, for a session that stalls.
std::string session_processes(pid_t session) {
  std::string listing;
  FILE* pipe = popen(("ps -o pid,stat,wchan:24,etimes,args -s " + std::to_string(session) + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return listing;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) listing.append(buffer.data(), n);
  pclose(pipe);
  return listing;
}

// Runs `command` in a session of its own, its output going on as it comes:
// a run that hangs until the test's time limit kills this process still
// shows how far it got. A session in which `began` has not shown within
// `start_limit` is ended whole (the namespaces' init with it).
SessionOutcome run_session(const std::string& command, const std::string& began,
                           std::chrono::milliseconds start_limit) {
  SessionOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }
  if (child == 0) {
    ::setsid();
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + start_limit;
  bool has_begun = false;
  // Set once the stalled session is killed: a process that left the
  // session may still hold the pipe open.
  std::optional<Clock::time_point> give_up;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (!has_begun && !give_up && now >= deadline) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start_limit).count();
      std::printf("desktop-session: the test had not begun after %lld s; the session's processes:\n%s",
                  static_cast<long long>(seconds), session_processes(child).c_str());
      std::fflush(stdout);
      ::kill(-child, SIGKILL);
      outcome.stalled = true;
      give_up = now + std::chrono::seconds(5);
    }
    if (give_up && now >= *give_up) break;
    const auto until = give_up ? *give_up : deadline;
    const int wait_ms =
        has_begun && !give_up
            ? -1
            : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.output.append(buffer.data(), static_cast<std::size_t>(n));
    std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
    // The marker may straddle two reads.
    has_begun = has_begun || outcome.output.find(began) != std::string::npos;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = status;
  return outcome;
}

}  // namespace

SessionRun run_in_desktop_session(WindowManager window_manager) {
  const char* inside = std::getenv(kInsideVariable);
  if (inside != nullptr && std::string(inside) == "1") return SessionRun::Inside;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test program: " << ec.message();
    return SessionRun::Done;
  }
  std::string command = std::string(kInsideVariable) + "=1 ";
  if (namespaces_available()) {
    command += "unshare -n -p -f --mount-proc -- " + shell_quote(BRINDLE_TEST_INIT_PATH) + " ";
  }
  command += shell_quote(BRINDLE_DESKTOP_SESSION_PATH) + " ";
  if (window_manager == WindowManager::Yes) command += "--window-manager ";
  command += "-- " + shell_quote(self.string()) + " --gtest_color=no " + shell_quote("--gtest_filter=" + filter);
  // A session that ends or stalls before the test inside has begun (the
  // namespaces, the display or the bus could not be made on a loaded
  // machine) is started again, and says so; a test that began is never run
  // twice. A session starts in about a second; the limit leaves a second
  // start room within the test's own time limit.
  constexpr int kStarts = 3;
  constexpr std::chrono::seconds kStartLimit(40);
  const std::string began_marker = "[ RUN      ] " + filter;
  for (int start = 1; start <= kStarts; ++start) {
    const auto run = run_session(command, began_marker, kStartLimit);
    const bool began = run.output.find(began_marker) != std::string::npos;
    if (!began && start < kStarts) {
      std::printf("desktop-session: the session %s before the test began (status %d); starting it again\n",
                  run.stalled ? "was ended" : "ended", run.status);
      std::fflush(stdout);
      continue;
    }
    // A filter that matched nothing also exits 0: the inner run must say it
    // passed this one test.
    const bool passed = run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
                        run.output.find("[  PASSED  ] 1 test") != std::string::npos;
    if (!passed) ADD_FAILURE() << "the run in its desktop session failed (its output is above)";
    break;
  }
  return SessionRun::Done;
}

}  // namespace brindle::desktop::testing
