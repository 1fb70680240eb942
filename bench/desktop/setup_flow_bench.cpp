// The daemon setup flow from the call to "Service ready", over a first
// installation: the fake systemctl of the desktop tests as the manager and
// the real engine daemon as the program (R/brindle). Each round starts with
// nothing installed. Beside it, the reference: the health wait's first
// pause, which the flow cannot beat.
//
// As root it runs in a network namespace of its own; otherwise it needs
// 127.0.0.1:7333 free.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "service_installer/setup_flow.hpp"
#include "support/bench_support.hpp"

#include "own_network.hpp"

namespace {

using namespace brindle;
namespace fs = std::filesystem;
using brindle::bench::desktop::own_network;
namespace si = desktop::service_installer;

constexpr int kRounds = 5;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ends what the fake still runs: the supervisor first, so that it launches
// nothing more.
void kill_daemon(const fs::path& state) {
  for (const char* pid_file : {"supervisor.pid", "main.pid"}) {
    const std::string text = read_all(state / pid_file);
    if (text.empty()) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
  }
}

}  // namespace

int main() {
  const bool isolated = own_network();
  runtime::Runtime& rt = bench::shared_runtime();
  std::vector<double> ms;
  std::vector<double> to_installing;  // the check's part: up to "Installing service"
  int ok = 0;
  for (int round = 0; round < kRounds; ++round) {
    bench::ScratchDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path r = dir.path() / "app" / "lib" / "res";
    fs::create_directories(bin);
    fs::create_directories(r);
    fs::create_symlink(BRINDLE_FAKE_SYSTEMCTL, bin / "systemctl");
    fs::copy_file(BRINDLED_PATH, r / "brindle");
    fs::permissions(r / "brindle", fs::perms(0755));
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("BRINDLE_FAKE_SYSTEMCTL_STATE", (dir.path() / "state").c_str(), 1);
    ::unsetenv("SYSTEMD_EXEC_PID");

    si::SetupSite site;
    bool ready = false;
    const auto start = std::chrono::steady_clock::now();
    site.events = [&ready, &to_installing, start](std::string_view, std::string_view message) {
      ready = ready || message == si::kReadyMessage;
      if (message == si::kInstallingMessage) {
        to_installing.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    };
    site.resource_dir = [r]() -> si::TextResult<fs::path> { return r; };
    site.detect = [bin] { return si::detect_service_manager(bin.native()); };
    auto outcome = rt.block_on(si::setup_daemon_service_internal(std::move(site)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (outcome && *outcome && ready) {
      ++ok;
    } else {
      std::printf("setup_flow_bench: round %d failed: %s\n", round,
                  outcome && !*outcome ? outcome->error().c_str() : "not ready");
    }
    kill_daemon(dir.path() / "state");
  }
  std::sort(ms.begin(), ms.end());
  std::printf("setup_flow_bench: %d first installations%s\n", kRounds,
              isolated ? ", in a network namespace of its own" : "");
  std::printf("setup_flow_bench: call to \"Service ready\"   median %7.1f ms, min %7.1f ms, max %7.1f ms (%d/%d ok)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ok, kRounds);
  std::sort(to_installing.begin(), to_installing.end());
  if (!to_installing.empty()) {
    std::printf("setup_flow_bench: of it, the check up to \"Installing service\" median %7.1f ms\n",
                to_installing[to_installing.size() / 2]);
  }
  std::printf("setup_flow_bench: reference: the health wait's first pause %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(si::kProbePause).count()));
  return ok == kRounds ? 0 : 1;
}
