// One discovery pass over 10, 100 and 500 live instances: `sleep` children
// recorded without a port, markers written through the store, the kernel's
// own tables. The reconciler runs a pass every 5 s, so the median per pass
// must stay far below that. Beside it, the same pass over children that each
// hold the port their marker records, as real services do, with the median
// this machine measured when every port lookup walked every process's
// descriptors (before_ms), and that walk's cost measured in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reconciler/discovery/discovery.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/runtime.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/spawn.hpp"
#include "utils/text/time.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::bench::run_or_abort;
using brindle::bench::ScratchDir;
namespace os = brindle::utils::os;
using brindle::reconciler::InstanceDiscovery;
using brindle::reconciler::InstanceMarker;
using brindle::reconciler::InstanceStore;

using brindle::utils::Timestamp;

// Recorded as a start records it: the spawn's own time, which discovery
// holds against the process's start.
InstanceMarker marker(int i, pid_t pid, Timestamp started_at, std::optional<std::uint16_t> port) {
  brindle::reconciler::ProcessInfo p;
  p.pid = static_cast<std::uint32_t>(pid);
  p.port = port;
  p.binary_path = "/usr/bin/sleep";
  p.env = {{"MODE", "prod"}, {"TOKEN", std::string(32, 'x')}};
  p.args = {"600"};
  auto m = brindle::bench::binary_marker(i, std::move(p));
  m.process->started_at = started_at;
  return m;
}

struct Sleepers {
  std::vector<os::ChildGuard> children;
  std::vector<Timestamp> started;

  explicit Sleepers(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      os::SpawnOptions options;
      options.program = "sleep";
      options.args = {"600"};
      options.own_process_group = true;
      auto child = os::spawn(options);
      if (!child) std::abort();
      children.emplace_back(child->pid, true);
      started.push_back(brindle::utils::now_utc());
    }
  }
};

// A store on `dir`'s data directory holding `markers`, and discovery over it.
InstanceDiscovery discovery_of(const fs::path& dir, const std::vector<InstanceMarker>& markers) {
  auto store = std::make_shared<InstanceStore>(*run_or_abort(InstanceStore::create(dir / "data")));
  for (const auto& m : markers) {
    if (!run_or_abort(store->save(m))) std::abort();
  }
  return InstanceDiscovery(store, dir / "cache");
}

// Each pass timed on its own: the median is the figure to hold against the
// reconcile interval.
void time_passes(benchmark::State& state, InstanceDiscovery& discovery, std::optional<double> before_ms = {}) {
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto found = run_or_abort(discovery.discover_all());
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!found || static_cast<std::int64_t>(found->size()) != state.range(0)) std::abort();
    benchmark::DoNotOptimize(found);
  }
  if (!millis.empty()) {
    std::sort(millis.begin(), millis.end());
    state.counters["median_ms"] = millis[millis.size() / 2];
  }
  if (before_ms) state.counters["before_ms"] = *before_ms;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DiscoveryPassLiveWithoutPort(benchmark::State& state) {
  ScratchDir dir;
  Sleepers sleepers(state.range(0));
  std::vector<InstanceMarker> markers;
  for (std::size_t i = 0; i < sleepers.children.size(); ++i) {
    markers.push_back(marker(static_cast<int>(i), sleepers.children[i].pid(), sleepers.started[i], std::nullopt));
  }
  auto discovery = discovery_of(dir.path(), markers);
  time_passes(state, discovery);
}
BENCHMARK(BM_DiscoveryPassLiveWithoutPort)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Children that each listen on a loopback port of their own, recorded with
// it: the case of real services, one socket-table read per marker. The
// runtime's threads already run, so a child makes only async-signal-safe calls.
struct Listeners {
  std::vector<os::ChildGuard> children;
  std::vector<Timestamp> started;
  std::vector<std::uint16_t> ports;

  explicit Listeners(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      int report[2];
      if (::pipe(report) != 0) std::abort();
      started.push_back(brindle::utils::now_utc());
      pid_t pid = ::fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        ::close(report[0]);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
          ::_exit(1);
        }
        std::uint16_t port = ntohs(addr.sin_port);
        if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(1);
        for (;;) ::pause();
      }
      ::close(report[1]);
      std::uint16_t port = 0;
      if (::read(report[0], &port, sizeof port) != sizeof port) std::abort();
      ::close(report[0]);
      children.emplace_back(pid, false);
      ports.push_back(port);
    }
  }
};

void BM_DiscoveryPassLiveOwningPort(benchmark::State& state) {
  ScratchDir dir;
  Listeners listeners(state.range(0));
  std::vector<InstanceMarker> markers;
  for (std::size_t i = 0; i < listeners.children.size(); ++i) {
    markers.push_back(
        marker(static_cast<int>(i), listeners.children[i].pid(), listeners.started[i], listeners.ports[i]));
  }
  auto discovery = discovery_of(dir.path(), markers);
  // Medians of one live lookup per verification, on this 8-core machine.
  const double before = state.range(0) <= 10 ? 193 : state.range(0) <= 100 ? 1736 : 19823;
  time_passes(state, discovery, before);
}
BENCHMARK(BM_DiscoveryPassLiveOwningPort)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference under the same load: the socket-table reads that a pass made
// when each verification looked its port up live, two per marker (the
// verification and the adoption's re-check), and nothing else of the pass.
void BM_LivePortLookupsOfAPassBefore(benchmark::State& state) {
  Listeners listeners(state.range(0));
  os::LinuxSocketTable table;
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
      for (auto port : listeners.ports) {
        auto owner = table.port_owner(port);
        if (!owner || !*owner) std::abort();
      }
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
}
BENCHMARK(BM_LivePortLookupsOfAPassBefore)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
