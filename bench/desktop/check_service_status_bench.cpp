// check_service_status as the web view asks for it: one manager call (a
// stand-in systemctl that answers `show` at once, so the figure is the
// front end's own cost: one spawn of the control program and its reading)
// and one health probe of 7333 (a loopback server in a forked child, so its
// CPU time is not counted). Beside it, its parts alone: a bare spawn of
// true(1) through the same spawn layer, and the probe.
//
// As root it runs in a network namespace of its own; otherwise it needs
// 127.0.0.1:7333 free.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "service_installer/probes.hpp"
#include "support/bench_support.hpp"
#include "utils/os/spawn.hpp"

#include "own_network.hpp"

namespace {

using namespace brindle;
namespace si = desktop::service_installer;
using brindle::bench::desktop::own_network;

constexpr int kRounds = 100;
constexpr std::uint16_t kDaemonPort = 7333;

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int listen_on_daemon_port() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kDaemonPort);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

[[noreturn]] void serve(int listener) {
  const std::string response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    char buf[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(conn, response.data(), response.size());
    ::close(conn);
  }
}

struct Figure {
  double median_ms = 0;
  double mean_ms = 0;
  double cpu_us = 0;  // this process's CPU per round
  int ok = 0;
};

Figure measure(const std::function<bool()>& round) {
  std::vector<double> ms;
  int ok = 0;
  const double cpu_start = cpu_seconds();
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ok += round() ? 1 : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double cpu = cpu_seconds() - cpu_start;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  return {ms[ms.size() / 2], sum / static_cast<double>(ms.size()), cpu * 1e6 / kRounds, ok};
}

void print(const char* what, const Figure& f) {
  std::printf("check_service_status_bench: %-34s median %6.2f ms, mean %6.2f ms, CPU %7.1f us (%d/%d ok)\n", what,
              f.median_ms, f.mean_ms, f.cpu_us, f.ok, kRounds);
}

}  // namespace

int main() {
  const bool isolated = own_network();
  const int listener = listen_on_daemon_port();
  if (listener < 0) {
    std::printf("check_service_status_bench: skipped, 127.0.0.1:%u is taken (run as root for a network of its own)\n",
                kDaemonPort);
    return 0;
  }
  const pid_t server = ::fork();
  if (server == 0) serve(listener);
  ::close(listener);

  bench::ScratchDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                       "printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\n'\n";
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms(0755));
  const si::ManagerDetector detect = [bin] { return si::detect_service_manager(bin.native()); };

  runtime::Runtime& rt = bench::shared_runtime();
  const Figure status = measure([&] {
    auto answer = rt.block_on(si::check_service_status(detect));
    return answer && *answer && **answer == si::ServiceStatus{true, true};
  });
  const Figure spawn = measure([] {
    utils::os::SpawnOptions options;
    options.program = "/bin/true";
    auto child = utils::os::spawn(options);
    return child && utils::os::reap(child->pid);
  });
  const Figure probe = measure([&] {
    auto healthy = rt.block_on(si::is_daemon_healthy());
    return healthy && *healthy;
  });
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);

  std::printf("check_service_status_bench: %d rounds each%s\n", kRounds,
              isolated ? ", in a network namespace of its own" : "");
  print("check_service_status (show + probe)", status);
  print("reference: spawn of true(1)", spawn);
  print("reference: one probe alone", probe);
  return status.ok == kRounds ? 0 : 1;
}
