// One port-owner lookup with 1,000 sockets open on the machine (half TCP
// listeners, half bound UDP sockets, all held by this process), for a held
// port and a free one, beside the full table with every holder resolved.
// Reference: the socket list read from the /proc/net text tables, beside the
// sock_diag netlink dump that the table uses.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/os/sock_diag.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/unique_fd.hpp"

namespace {

namespace os = brindle::utils::os;

constexpr int kSockets = 1000;

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

struct OpenSockets {
  std::vector<os::UniqueFd> fds;
  std::uint16_t held_port = 0;
  std::uint16_t free_port = 0;

  OpenSockets() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kSockets + 64) {
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kSockets + 64);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < kSockets; ++i) {
      bool tcp = i % 2 == 0;
      os::UniqueFd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      if (tcp) ::listen(fd.get(), 1);
      if (i == kSockets / 2) held_port = bound_port(fd.get());
      fds.push_back(std::move(fd));
    }
    os::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    free_port = bound_port(probe.get());
  }
};

OpenSockets& sockets() {
  static OpenSockets open;
  return open;
}

void report(benchmark::State& state) {
  state.counters["open_sockets"] = static_cast<double>(sockets().fds.size());
}

void BM_PortOwnerHeldPort(benchmark::State& state) {
  os::LinuxSocketTable table;
  auto port = sockets().held_port;
  for (auto _ : state) {
    auto owner = table.port_owner(port);
    if (!owner || !*owner) state.SkipWithError("held port has no owner");
    benchmark::DoNotOptimize(owner);
  }
  report(state);
}
BENCHMARK(BM_PortOwnerHeldPort)->Unit(benchmark::kMicrosecond);

void BM_PortOwnerFreePort(benchmark::State& state) {
  os::LinuxSocketTable table;
  auto port = sockets().free_port;
  for (auto _ : state) {
    auto owner = table.port_owner(port);
    if (!owner || *owner) state.SkipWithError("free port has an owner");
    benchmark::DoNotOptimize(owner);
  }
  report(state);
}
BENCHMARK(BM_PortOwnerFreePort)->Unit(benchmark::kMicrosecond);

void BM_FullTableWithHolders(benchmark::State& state) {
  os::LinuxSocketTable table;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto all = table.list();
    if (!all) state.SkipWithError("list failed");
    listed = all ? all->size() : 0;
    benchmark::DoNotOptimize(all);
  }
  report(state);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_FullTableWithHolders)->Unit(benchmark::kMicrosecond);

void BM_SockDiagDump(benchmark::State& state) {
  sockets();
  for (auto _ : state) {
    std::vector<os::SocketEntry> out;
    auto dumped = os::detail::dump_inet_sockets(out);
    if (!dumped) state.SkipWithError("dump failed");
    benchmark::DoNotOptimize(out);
  }
  report(state);
}
BENCHMARK(BM_SockDiagDump)->Unit(benchmark::kMicrosecond);

// Reference: the same four lists as text, local port and inode of each line.
void BM_ProcNetTextReference(benchmark::State& state) {
  sockets();
  const char* files[] = {"/proc/net/tcp", "/proc/net/udp", "/proc/net/tcp6", "/proc/net/udp6"};
  for (auto _ : state) {
    std::size_t count = 0;
    for (const char* file : files) {
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        unsigned port = 0;
        unsigned long inode = 0;
        char local[64];
        // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), "%*d: %63[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %*u %*u %lu", local, &port,
                        &inode) == 3) {
          ++count;
        }
      }
    }
    benchmark::DoNotOptimize(count);
  }
  report(state);
}
BENCHMARK(BM_ProcNetTextReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
