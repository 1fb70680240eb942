// desktop_shell_bench: the window shell's costs under Xvfb, in a desktop
// session of its own (desktop/tests/support/desktop-session):
// - exec of brindle-desktop to the loading screen's first paint (the
//   page's paint timing, against the wall clock read just before exec);
// - the application scheme's time per request, from the page (fetch of
//   brindle://localhost/index.html in a loop), beside a blob: address of
//   the same bytes, which costs WebKit's fetch without any scheme handler.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook_client.hpp"

namespace {

using brindle::bench::desktop::eval;
using brindle::bench::desktop::Json;
namespace fs = std::filesystem;

constexpr int kStarts = 5;
constexpr int kRequests = 500;
// The main bundle is a few hundred kilobytes: fewer rounds, so that one
// loop stays well inside the hooks' 20 s limit for a script on a busy machine.
constexpr int kLargeRequests = 50;
constexpr double kLargeFile = 64 * 1024;

struct Started {
  pid_t pid;
  double exec_epoch_ms;
};

Started start_app(const fs::path& hook_dir) {
  fs::remove_all(hook_dir);
  fs::create_directories(hook_dir);
  // The hooks act only in a directory of this user's with mode 0700.
  fs::permissions(hook_dir, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("BRINDLE_TEST_HOOK_DIR", hook_dir.c_str(), 1);
  ::setenv("BRINDLE_TEST_NO_STARTUP", "1", 1);
  const double now = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t pid = brindle::bench::desktop::start_program(BRINDLE_DESKTOP_PATH);
  return {pid, now};
}

void stop_app(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int inside() {
  const fs::path hook_dir = fs::temp_directory_path() / "desktop-shell-bench";
  const fs::path control = hook_dir / "control.sock";
  std::vector<double> first_paint;
  std::string measured = "paint";
  for (int run = 0; run < kStarts; ++run) {
    auto started = start_app(hook_dir);
    std::optional<double> painted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!painted && std::chrono::steady_clock::now() < deadline) {
      // A start page that shows nothing is never painted: its load's end then.
      auto at = eval(control,
                     "const p = performance.getEntriesByType('paint');"
                     "const e = p.find(x => x.name === 'first-contentful-paint') || p.find(x => x.name === 'first-paint');"
                     "if (e) return [performance.timeOrigin + e.startTime, 'paint'];"
                     "const n = performance.getEntriesByType('navigation')[0];"
                     "return n && n.loadEventEnd > 0 && document.body.innerText.trim() === '' ? "
                     "[performance.timeOrigin + n.loadEventEnd, 'load'] : null;");
      if (at.is_array()) {
        painted = at[0].get<double>();
        measured = at[1].get<std::string>();
      }
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (painted) first_paint.push_back(*painted - started.exec_epoch_ms);
    if (run + 1 < kStarts) stop_app(started.pid);
    else {
      // The last start serves the scheme's figures.
      const std::string loop =
          "const go = async (url, n) => { const t = performance.now();"
          " for (let i = 0; i < n; ++i) await (await fetch(url)).arrayBuffer();"
          " return (performance.now() - t) * 1000 / n; };";
      // The start page and the main bundle (the largest file the page loads).
      auto bundle = eval(control, "const s = document.querySelector('script[type=module]'); return s ? s.src : null;");
      std::vector<std::string> addresses{"brindle://localhost/index.html"};
      if (bundle.is_string()) addresses.push_back(bundle.get<std::string>());
      for (const auto& address : addresses) {
        const std::string quoted = Json(address).dump();
        auto size = eval(control, "return (await (await fetch(" + quoted + ")).arrayBuffer()).byteLength;");
        const int rounds = size.is_number() && size.get<double>() > kLargeFile ? kLargeRequests : kRequests;
        const std::string n = std::to_string(rounds);
        auto scheme = eval(control, loop + "return await go(" + quoted + ", " + n + ");");
        auto blob = eval(control, loop + "const bytes = await (await fetch(" + quoted + ")).arrayBuffer();"
                                         "const url = URL.createObjectURL(new Blob([bytes]));"
                                         "return await go(url, " + n + ");");
        std::printf("application scheme, %s (%s bytes): %.1f us per request (a blob: of the same bytes %.1f us; "
                    "%d requests)\n",
                    address.c_str(), size.dump().c_str(), scheme.is_number() ? scheme.get<double>() : -1.0,
                    blob.is_number() ? blob.get<double>() : -1.0, rounds);
      }
      stop_app(started.pid);
    }
  }
  if (first_paint.empty()) {
    std::printf("exec to first paint: no paint timing from the page\n");
    return 1;
  }
  std::printf("exec to the loading screen's %s: median %.0f ms, min %.0f ms, max %.0f ms (%zu starts)\n",
              measured == "paint" ? "first paint" : "load (the start page shows nothing to paint)", median(first_paint), *std::min_element(first_paint.begin(), first_paint.end()),
              *std::max_element(first_paint.begin(), first_paint.end()), first_paint.size());
  return 0;
}

}  // namespace

int main() { return brindle::bench::desktop::in_desktop_session(BRINDLE_DESKTOP_SESSION_PATH, false, inside); }
