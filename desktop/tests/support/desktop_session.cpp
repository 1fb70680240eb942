#include "support/desktop_session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
};

SessionOutcome run_session(const std::string& command) {
  SessionOutcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  // The inner run's output goes on as it comes: a run that hangs until the
  // test's time limit kills this process still shows how far it got.
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(fileno(pipe), buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    outcome.output.append(buffer.data(), static_cast<std::size_t>(n));
    std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
  }
  outcome.status = pclose(pipe);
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
  command += "-- " + shell_quote(self.string()) + " --gtest_color=no " + shell_quote("--gtest_filter=" + filter) +
             " 2>&1";
  // A session that ends before the test inside has begun (the namespaces,
  // the display or the bus could not be made on a loaded machine) is
  // started again, and says so; a test that began is never run twice.
  constexpr int kStarts = 3;
  for (int start = 1; start <= kStarts; ++start) {
    const auto run = run_session(command);
    const bool began = run.output.find("[ RUN      ] " + filter) != std::string::npos;
    if (!began && start < kStarts) {
      std::printf("desktop-session: the session ended before the test began (status %d); starting it again\n",
                  run.status);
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
