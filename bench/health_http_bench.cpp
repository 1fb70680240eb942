// 100 HTTP health probes against a loopback server, 3 in flight (the
// reconciler's default max_parallel_downloads): probes per second and the
// engine's CPU time per probe. The server runs in a forked child so that its
// CPU time is not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "reconciler/health/health.hpp"
#include "runtime/bounded.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace brindle;

// The parent opens a loopback listener, forks a server from it, then runs the probes as coroutines
// on a runtime and times them. Each probe yields 1 or 0, the sum comes back through block_on, and
// the exit code is 0 only when every probe was healthy. The fork has to come after listen and
// before the runtime exists, so the child inherits a ready socket and no runtime.
constexpr int kProbes = 100;
constexpr std::size_t kInFlight = 3;

[[noreturn]] void serve(int listener) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  for (;;) {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    // One child per connection, so a slow request doesn't hold up the next accept.
    if (::fork() == 0) {
      char buf[4096];
      std::string request;
      // The request can arrive in pieces, so it is gathered until the blank line that ends the
      // headers. End of input or a read error also ends the wait, and the response is still sent.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(conn, response.data(), response.size());
      ::_exit(0);
    }
    ::close(conn);
    // Reaps the children that have finished without blocking, so accept is reached again at once.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// Sums the CPU time of all threads of this process and leaves out the forked server.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

runtime::Task<int> run_probes(std::uint16_t port) {
  reconciler::ServiceInstance instance;
  instance.service.name = "bench";
  instance.status.port = port;
  manifest::HealthCheckConfig config;
  std::vector<int> items(kProbes);
  // Captures by reference: instance, config and the lambda itself live in this coroutine's frame,
  // which lasts until bounded_for_each has been awaited. The int argument is ignored, as the items
  // only set the number of calls.
  auto probe = [&](int) -> runtime::Task<int> {
    auto info = co_await reconciler::HealthChecker{}.check(instance, config);
    co_return info && info->status.kind() == reconciler::HealthStatus::Kind::Healthy ? 1 : 0;
  };
  auto results = co_await runtime::bounded_for_each(items, kInFlight, probe);
  int healthy = 0;
  for (int r : results) healthy += r;
  co_return healthy;
}

}  // namespace

int main() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 128);
  // No port was set before bind, so the kernel picked a free one; it is read back here for the
  // probes.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  const pid_t server = ::fork();
  if (server == 0) serve(listener);
  ::close(listener);

  int healthy = 0;
  double wall = 0, cpu = 0;
  {
    // Built before the clocks start and destroyed after they are read, so neither figure includes
    // its setup or teardown.
    runtime::Runtime rt;
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(run_probes(port));
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
    // A failed run gives -1, which can't equal kProbes, so the exit code is 1.
    healthy = outcome ? *outcome : -1;
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // With 0.05 s of wall time and 0.01 s of CPU time, this prints 2000 probes/s and 100.0 us/probe.
  std::printf("health_http_bench: %d probes (%d healthy), %zu in flight: %.0f probes/s, engine CPU %.1f us/probe\n",
              kProbes, healthy, kInFlight, kProbes / wall, cpu * 1e6 / kProbes);
  return healthy == kProbes ? 0 : 1;
}
