// One reconciliation cycle over 10, 100 and 500 services that run and hold
// their ports, with no action due: discovery, one decision each, nothing
// started or stopped. The cycle's limit is twice the reconcile interval
// (10 s by default); the reference at 500 services is 100 ms. cpu_ms: the
// time of all the process's threads per cycle.
// Beside it: a cycle from nothing to 50 running services, and 50 bare
// fork/exec of the same listening program, each until its port is bound.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "reconciler/reconciler.hpp"
#include "support/bench_support.hpp"
#include "support/loopback.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/time.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::bench::run_or_abort;
using brindle::bench::ScratchDir;
namespace os = brindle::utils::os;
namespace rec = brindle::reconciler;

// Ports held, without listening, until the listeners have bound them too
// (address reuse on both sides): a released port could be handed out twice.
class PortReservations {
 public:
  std::uint16_t reserve() {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    fds_.push_back(std::move(fd));
    return ntohs(addr.sin_port);
  }
  void release() { fds_.clear(); }

 private:
  std::vector<os::UniqueFd> fds_;
};

// The stand-in service on `port`, in a process group of its own.
pid_t spawn_listener(std::uint16_t port) {
  os::SpawnOptions options;
  options.program = BRINDLE_PORT_LISTENER;
  options.args = {std::to_string(port)};
  options.own_process_group = true;
  auto child = os::spawn(options);
  if (!child) std::abort();
  return child->pid;
}

void wait_until_bound(const std::vector<std::uint16_t>& ports) {
  for (auto port : ports) {
    while (!brindle::bench::accepts(port)) std::this_thread::sleep_for(1ms);
  }
}

// A binary service whose cached tree holds the listener; it listens on `port`.
brindle::manifest::Service listener_service(const fs::path& cache, int i, std::uint16_t port) {
  brindle::manifest::Service s;
  s.name = "svc" + std::to_string(i);
  s.label = s.name;
  s.source = "http://127.0.0.1:9/" + s.name + ".tar.gz";  // never fetched: the tree exists
  brindle::manifest::ServiceConfig::Binary b;
  b.binary = "bin/server";
  b.port = port;
  b.args = {std::to_string(port)};
  s.config.value = b;
  s.health_check.interval = "1h";
  const fs::path exe = cache / "services" / s.name / s.calculate_source_hash() / "extracted" / "bin" / "server";
  fs::create_directories(exe.parent_path());
  fs::copy_file(BRINDLE_PORT_LISTENER, exe, fs::copy_options::overwrite_existing);
  return s;
}

rec::Reconciler open_reconciler(const fs::path& dir) {
  rec::ReconcilerConfig config{"5s", dir / "data", dir / "cache", 3, "30s"};
  auto built = run_or_abort(rec::Reconciler::with_config(std::move(config)));
  if (!built) std::abort();
  return std::move(built).value();
}

// User and system time of the whole process (never of its children).
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void report(benchmark::State& state, std::vector<double> millis) {
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

// Forked listeners holding ports of their own, recorded as running
// instances of declared services with nothing due.
void BM_ReconcileSteady(benchmark::State& state) {
  ScratchDir dir;
  auto reconciler = open_reconciler(dir.path());
  const int n = static_cast<int>(state.range(0));
  brindle::manifest::Manifest manifest;
  manifest.version = "1";
  std::vector<pid_t> children;
  PortReservations reserved;
  for (int i = 0; i < n; ++i) {
    const std::uint16_t port = reserved.reserve();
    auto service = listener_service(dir.path() / "cache", i, port);
    children.push_back(spawn_listener(port));
    rec::ProcessInfo p;
    p.pid = static_cast<std::uint32_t>(children.back());
    p.port = port;
    p.binary_path = BRINDLE_PORT_LISTENER;
    auto marker = brindle::bench::binary_marker(i, std::move(p));
    marker.service_runtime_hash = service.calculate_runtime_hash();
    marker.health.next_check = brindle::utils::now_utc() + 24h;
    if (!run_or_abort(reconciler.store()->save(marker))) std::abort();
    manifest.services.emplace(service.name, std::move(service));
  }
  std::vector<std::uint16_t> ports;
  for (const auto& [name, s] : manifest.services) ports.push_back(*s.config.port());
  wait_until_bound(ports);
  reserved.release();
  run_or_abort(reconciler.set_manifest(std::move(manifest)));

  std::vector<double> millis;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = run_or_abort(reconciler.reconcile());
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!results || static_cast<int>(results->size()) != n) std::abort();
    for (const auto& r : *results) {
      if (!r.success || r.action != rec::ReconcileAction::Nothing) std::abort();
    }
  }
  // Every thread's time, the runtime's workers and blocking pool with the
  // caller's: the cycle's cost to the machine, which the wall time hides.
  if (!millis.empty()) state.counters["cpu_ms"] = (process_cpu_ms() - cpu_before) / static_cast<double>(millis.size());
  report(state, std::move(millis));
  for (pid_t pid : children) ::kill(-pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_ReconcileSteady)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kFreshServices = 50;

// One cycle from no instance to 50 started, until every port is bound;
// the stop of all of them is not timed.
void BM_ReconcileStartFifty(benchmark::State& state) {
  ScratchDir dir;
  auto reconciler = open_reconciler(dir.path());
  brindle::manifest::Manifest manifest;
  manifest.version = "1";
  std::vector<std::uint16_t> ports;
  PortReservations reserved;
  for (int i = 0; i < kFreshServices; ++i) {
    const std::uint16_t port = reserved.reserve();
    ports.push_back(port);
    auto service = listener_service(dir.path() / "cache", i, port);
    manifest.services.emplace(service.name, std::move(service));
  }
  // Discovery would take a reservation for the port's holder.
  reserved.release();
  run_or_abort(reconciler.set_manifest(std::move(manifest)));
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = run_or_abort(reconciler.reconcile());
    wait_until_bound(ports);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!results) std::abort();
    for (const auto& r : *results) {
      if (!r.success || r.action != rec::ReconcileAction::Start) std::abort();
    }
    state.PauseTiming();
    if (!run_or_abort(reconciler.stop_all_services())) std::abort();
    state.ResumeTiming();
  }
  report(state, std::move(millis));
}
BENCHMARK(BM_ReconcileStartFifty)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the start: the same program, fork/exec'd bare.
void BM_BareSpawnFifty(benchmark::State& state) {
  std::vector<double> millis;
  for (auto _ : state) {
    std::vector<std::uint16_t> ports;
    std::vector<pid_t> children;
    PortReservations reserved;
    for (int i = 0; i < kFreshServices; ++i) ports.push_back(reserved.reserve());
    reserved.release();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFreshServices; ++i) {
      const std::uint16_t port = ports[static_cast<std::size_t>(i)];
      children.push_back(spawn_listener(port));
    }
    wait_until_bound(ports);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    for (pid_t pid : children) ::kill(-pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  report(state, std::move(millis));
}
BENCHMARK(BM_BareSpawnFifty)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
