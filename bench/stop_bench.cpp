// The stop side of the controller: wall time to stop 1, 10 and 50
// cooperative binary services at once (each leader exits on SIGTERM), from
// the first stop call to the last marker removed; and one port-owner lookup
// through the controller with 1,000 sockets open on the machine.
// Reference: the first grace probe comes 500 ms after SIGTERM, so a stop of
// a cooperative service cannot end sooner; the figure shows what the
// concurrent stops add on top of that floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "reconciler/controller/controller.hpp"
#include "support/bench_support.hpp"
#include "runtime/runtime.hpp"
#include "utils/os/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle;
using namespace std::chrono_literals;

runtime::Task<bool> start_all(const reconciler::ServiceController& c, std::vector<manifest::Service> services) {
  for (const auto& s : services) {
    auto r = co_await c.start(s);
    if (!r) co_return false;
  }
  co_return true;
}

runtime::Task<bool> stop_all(const reconciler::ServiceController& c, std::vector<manifest::Service> services) {
  auto ex = co_await runtime::asio::this_coro::executor;
  std::vector<runtime::TaskHandle<Result<void>>> stops;
  for (const auto& s : services) stops.push_back(runtime::spawn(ex, c.stop(s, 30s)));
  bool ok = true;
  for (auto& h : stops) {
    auto r = co_await std::move(h).join();
    ok = ok && r && *r;
  }
  co_return ok;
}

void BM_StopTogether(benchmark::State& state) {
  bench::ScratchDir dir;
  runtime::Runtime rt;
  auto controller = bench::open_controller(rt, dir.path());
  if (!controller) {
    state.SkipWithError("store failed");
    return;
  }
  std::vector<manifest::Service> services;
  for (int i = 0; i < state.range(0); ++i) {
    services.push_back(bench::cached_binary_service(dir.path() / "cache", "svc" + std::to_string(i), "#!/bin/sh\nexec sleep 60\n"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto started = rt.block_on(start_all(*controller, services));
    if (!started || !*started) {
      state.SkipWithError("start failed");
      break;
    }
    // Lets every child reach its exec, as a running service would have.
    std::this_thread::sleep_for(100ms);
    state.ResumeTiming();
    auto stopped = rt.block_on(stop_all(*controller, services));
    if (!stopped || !*stopped) {
      state.SkipWithError("stop failed");
      break;
    }
  }
}
BENCHMARK(BM_StopTogether)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CheckPortOwnership(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1200) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<utils::os::UniqueFd> fds;
  std::uint16_t held = 0;
  for (int i = 0; i < 1000; ++i) {
    const bool tcp = i % 2 == 0;
    utils::os::UniqueFd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (tcp && ::listen(fd.get(), 1) != 0)) {
      state.SkipWithError("could not open 1,000 sockets");
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    if (i == 998) held = ntohs(addr.sin_port);  // near the end of the TCP group
    fds.push_back(std::move(fd));
  }
  bench::ScratchDir dir;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  auto controller = bench::open_controller(rt, dir.path());
  if (!controller) {
    state.SkipWithError("store failed");
    return;
  }
  for (auto _ : state) {
    auto owner = rt.block_on(controller->check_port_ownership(held));
    if (!owner || !*owner || !**owner) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
}
// Real time: the lookup runs on a runtime worker, not the timing thread.
BENCHMARK(BM_CheckPortOwnership)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
