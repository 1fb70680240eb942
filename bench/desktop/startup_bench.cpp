// desktop_startup_bench: the application as a user starts it (embedded
// mode: the fake systemctl finds nothing installed), in a desktop session
// with openbox and a network namespace of its own:
// - exec to `service:ready` (its console line) and to the first 2xx
//   of GET /livez on 7333;
// - SIGTERM to the exit with code 0, with 0, 10 and 50 binary services
//   running (the engine's stop of every service is the bulk of it);
// - the p99 of GET /livez on a two-worker runtime with 0, 1 and 2
//   confirmation dialogs open (a dialog suspends its task: no worker held).
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include "hook_client.hpp"
#include "own_network.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::bench::desktop::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts for the first figure. With three values the median is the middle one, so a single slow
// start does not move it.
constexpr int kStarts = 3;
constexpr int kLivezRequests = 2000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One GET /livez on a connection of its own; its status, 0 without one.
int livez() {
  // A connection per request keeps one call independent of the next, and a refused connect leaves
  // the status at 0, which fails the callers' `/ 100 == 2` test. That is why polling can begin
  // before the server listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(7333);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1:7333\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::array<char, 256> head{};
    // In "HTTP/1.1 204 No Content" the status digits start at index 9, and atoi stops at the space
    // after them, giving 204. More than 12 bytes must have arrived for all three digits to be
    // there; the zeroed last byte of `head` ends the string.
    if (::read(fd, head.data(), head.size() - 1) > 12) status = std::atoi(head.data() + 9);
  }
  ::close(fd);
  return status;
}

// One running start of the application. `exec_at` is the zero point of its timings, and `hooks`
// also holds the console output that ready_sent() searches.
struct App {
  pid_t pid = -1;
  Clock::time_point exec_at;
  fs::path hooks;
};

// The environment is set in this process and stays until the next start overwrites it, so starts
// have to follow one another. `root / "bin"` comes first in PATH so that the systemctl link made
// by inside() is found before a real one. `run` must be new for each start: it names the hook
// directory and so the output file.
App start(const fs::path& root, int run) {
  App app;
  app.hooks = root / fmt::format("hooks-{}", run);
  fs::create_directories(app.hooks);
  // The hooks act only in a directory of this user's with mode 0700.
  fs::permissions(app.hooks, fs::perms::owner_all, fs::perm_options::replace);
  // Fresh directories each start: no service of an earlier start restored.
  for (const char* name : {"data", "cache", "config", "state"}) fs::remove_all(root / name);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("BRINDLE_FAKE_SYSTEMCTL_STATE", (root / "state").c_str(), 1);
  ::setenv("BRINDLE_TEST_HOOK_DIR", app.hooks.c_str(), 1);
  ::unsetenv("BRINDLE_TEST_NO_STARTUP");
  ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  // Read before the program is started, so that the cost of launching it is part of every figure
  // taken from `exec_at`.
  app.exec_at = Clock::now();
  app.pid = brindle::bench::desktop::start_program(BRINDLE_DESKTOP_PATH, app.hooks / "out");
  return app;
}

// The line printed right before service:ready is sent (the event itself is
// recorded only when the page is already shown, which a first WebKit start
// may not be by then).
bool ready_sent(const App& app) {
  // Opened and read from the top on each poll. A file that does not exist yet yields no lines, and
  // a half-written line does not compare equal, so both simply mean "not yet".
  std::ifstream in(app.hooks / "out");
  for (std::string line; std::getline(in, line);) {
    if (line == "✅ API server started on port 7333") return true;
  }
  return false;
}

// Returns the exit code, -1 if a signal ended the process, or nothing once the limit has passed
// and the process has been killed. In all three cases the pid is reaped, so the caller must not
// signal or wait for it again. The 1 ms poll bounds how late an exit is noticed, which matters
// because the shutdown figure is read right after this returns.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Counts the instance.json files at any depth that mention a "pid" key. The text is searched
// rather than parsed, so a file without the key is not counted yet and the caller's next poll
// looks again. A directory that does not exist sets `ec` and gives 0.
std::size_t markers_with_pid(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "instance.json") continue;
    std::ifstream in(it->path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.find("\"pid\"") != std::string::npos) ++n;
  }
  return n;
}

bool post_manifest(const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(7333);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format(
        "POST /api/manifest HTTP/1.1\r\nHost: 127.0.0.1:7333\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::array<char, 256> head{};
    // Index 9 is the first status digit, as in "HTTP/1.1 201", so any 2xx counts as accepted. The
    // read blocks until the server begins its answer.
    ok = ::read(fd, head.data(), head.size() - 1) > 12 && head[9] == '2';
  }
  ::close(fd);
  return ok;
}

// Service i gets port 7400 + i, so 50 services take 7400 to 7449, clear of the API's 7333. The
// port appears twice, as the field and as the program's argument, and the two have to agree.
// Starting from Json::object() makes a count of 0 an empty object instead of null.
std::string manifest(int count, const std::string& archive_url) {
  Json services = Json::object();
  for (int i = 0; i < count; ++i) {
    const int port = 7400 + i;
    services[fmt::format("idle{}", i)] = {{"label", fmt::format("Idle {}", i)},
                                          {"type", "binary"},
                                          {"source", archive_url},
                                          {"binary", "bin/server"},
                                          {"port", port},
                                          {"args", {std::to_string(port)}},
                                          {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}};
  }
  return Json{{"version", "1"}, {"services", services}}.dump();
}

// The ids of the visible windows with this title, one per output line of xdotool. The name goes
// unescaped into a quoted shell word and a regular expression, so it must be plain words, as the
// callers' "Brindle" and "Confirm Exit" are. A failed search looks the same as no window: an empty
// list, which callers poll again.
std::vector<std::string> windows_named(const std::string& name) {
  std::vector<std::string> ids;
  FILE* pipe = popen(("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return ids;
  std::array<char, 64> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string id(line.data());
    while (!id.empty() && (id.back() == '\n')) id.pop_back();
    if (!id.empty()) ids.push_back(id);
  }
  pclose(pipe);
  return ids;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // The index is rounded down without interpolation: for 2000 values, p 0.99 gives 0.99 * 1999 =
  // 1979.01, so element 1979; for three values, p 0.5 gives element 1.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int inside() {
  brindle::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "bin");
  fs::create_symlink(BRINDLE_FAKE_SYSTEMCTL, root / "bin" / "systemctl");
  std::ifstream listener(BRINDLE_PORT_LISTENER, std::ios::binary);
  const std::string listener_bytes{std::istreambuf_iterator<char>(listener), std::istreambuf_iterator<char>()};
  brindle::testing::HttpTestServer archives;
  archives.set("/idle.tar.gz",
               brindle::testing::HttpReply::text(
                   200, brindle::testing::build_archive(brindle::testing::Container::TarGz,
                                                        {brindle::testing::file("bin/server", listener_bytes, 0755)})));
  // Counts through all three parts: 0 to 2 for the start-up, 3 to 5 for the shutdowns, 6 for the
  // dialogs. Restarting it would let ready_sent() find the line of an earlier start.
  int run = 0;

  std::vector<double> to_ready, to_livez;
  for (int i = 0; i < kStarts; ++i) {
    auto app = start(root, run++);
    std::optional<double> ready, live;
    // The two moments are polled independently and each keeps its first sighting, whichever comes
    // first. One not seen within 60 s adds no value to its median.
    while ((!ready || !live) && ms_since(app.exec_at) < 60'000) {
      if (!live && livez() / 100 == 2) live = ms_since(app.exec_at);
      if (!ready && ready_sent(app)) ready = ms_since(app.exec_at);
      std::this_thread::sleep_for(2ms);
    }
    if (ready) to_ready.push_back(*ready);
    if (live) to_livez.push_back(*live);
    ::kill(app.pid, SIGTERM);
    (void)wait_exit(app.pid, 60s);
  }
  std::printf("exec to service:ready: median %.0f ms; exec to the first 2xx of /livez: median %.0f ms "
              "(%d starts; the start-up pauses 200 ms first)\n",
              percentile(to_ready, 0.5), percentile(to_livez, 0.5), kStarts);

  for (const int count : {0, 10, 50}) {
    auto app = start(root, run++);
    while (livez() / 100 != 2 && ms_since(app.exec_at) < 60'000) std::this_thread::sleep_for(5ms);
    if (count > 0 && !post_manifest(manifest(count, archives.url("/idle.tar.gz")))) {
      std::printf("SIGTERM with %d services: the manifest was refused\n", count);
    }
    const auto started = Clock::now();
    // Services are started after the manifest is accepted, so the signal waits until as many
    // markers carry a pid. With a count of 0 the condition is false at once.
    while (markers_with_pid(root / "data") < static_cast<std::size_t>(count) && ms_since(started) < 120'000) {
      std::this_thread::sleep_for(50ms);
    }
    const auto signalled = Clock::now();
    ::kill(app.pid, SIGTERM);
    const auto code = wait_exit(app.pid, 120s);
    // The time is read here, after wait_exit() has returned. A code of -1 covers both death by a
    // signal and the 120 s limit.
    std::printf("SIGTERM to exit with %d running services: %.0f ms (exit code %d)\n", count, ms_since(signalled),
                code.value_or(-1));
  }

  // Two workers: the mask is inherited, one worker per core of it.
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  // The mask stays on this process too, so the requests timed below are sent from the same two
  // cores the application runs on.
  if (::sched_setaffinity(0, sizeof two, &two) != 0) std::printf("two cores: not available\n");
  auto app = start(root, run++);
  while (livez() / 100 != 2 && ms_since(app.exec_at) < 60'000) std::this_thread::sleep_for(5ms);
  std::vector<std::string> main_window;
  const auto looked = Clock::now();
  while ((main_window = windows_named("Brindle")).empty() && ms_since(looked) < 60'000) std::this_thread::sleep_for(50ms);
  // Dialogs accumulate: none is closed between rounds, so each later round asks for one more and
  // waits until the total reaches `dialogs`. The printed "shown" count tells how many were really
  // open.
  for (int dialogs = 0; dialogs <= 2; ++dialogs) {
    if (dialogs > 0 && !main_window.empty()) {
      (void)std::system(("xdotool windowactivate --sync " + main_window.front() +
                         " key --clearmodifiers alt+F4 >/dev/null 2>&1").c_str());
      const auto asked = Clock::now();
      while (windows_named("Confirm Exit").size() < static_cast<std::size_t>(dialogs) && ms_since(asked) < 30'000) {
        std::this_thread::sleep_for(50ms);
      }
    }
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < kLivezRequests; ++i) {
      const auto sent = Clock::now();
      if (livez() / 100 != 2) ++failed;
      // Milliseconds to microseconds. Failed requests are timed as well, so read the percentiles
      // together with the failure count.
      times.push_back(ms_since(sent) * 1000);
    }
    std::printf("GET /livez on two workers with %d dialogs open (%zu shown): p50 %.0f us, p99 %.0f us, "
                "%d failed of %d\n",
                dialogs, windows_named("Confirm Exit").size(), percentile(times, 0.5), percentile(times, 0.99),
                failed, kLivezRequests);
  }
  ::kill(app.pid, SIGKILL);
  ::waitpid(app.pid, nullptr, 0);
  return 0;
}

}  // namespace

// The && order matters: own_network() is called only when the session variable is not set.
int main() {
  // 7333 and the services' ports are then the benchmark's alone.
  if (std::getenv("BRINDLE_BENCH_IN_DESKTOP_SESSION") == nullptr && !brindle::bench::desktop::own_network()) {
    std::printf("(no network namespace: 7333 must be free)\n");
  }
  return brindle::bench::desktop::in_desktop_session(BRINDLE_DESKTOP_SESSION_PATH, true, inside);
}
