// The service controller: start-to-marker latency of a binary service whose
// archive is already unpacked, and the output pumps' throughput for a child
// writing 1,000,000 short lines (lines/s and the engine's CPU time).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "reconciler/controller/controller.hpp"
#include "support/bench_support.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle;

constexpr int kLines = 1'000'000;

// User plus system time of this process, summed over its threads: the seconds fields, then the
// microseconds scaled by 1e6. RUSAGE_SELF leaves out child processes, so the writer's own CPU time
// is not charged to the engine.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_StartToMarker(benchmark::State& state) {
  bench::ScratchDir dir;
  runtime::Runtime rt;
  // Declared after the directory and the runtime, so it is destroyed before both.
  auto controller = bench::open_controller(rt, dir.path());
  if (!controller) {
    state.SkipWithError("store failed");
    return;
  }
  auto service = bench::cached_binary_service(dir.path() / "cache", "sleeper", "#!/bin/sh\nexec sleep 60\n");
  for (auto _ : state) {
    auto started = rt.block_on(controller->start(service));
    if (!started || !*started) {
      state.SkipWithError("start failed");
      break;
    }
    // The kill stays outside the measured time. The negative PID addresses a process group, which
    // relies on the service leading its own.
    state.PauseTiming();
    ::kill(-static_cast<pid_t>(*(*started)->status.pid), SIGKILL);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToMarker)->Unit(benchmark::kMicrosecond);

void BM_PumpThroughput(benchmark::State& state) {
  bench::ScratchDir dir;
  runtime::Runtime rt;
  auto controller = bench::open_controller(rt, dir.path());
  if (!controller) {
    state.SkipWithError("store failed");
    return;
  }
  auto service = bench::cached_binary_service(dir.path() / "cache", "writer", fmt::format("#!/bin/sh\nexec seq {}\n", kLines));
  std::uint64_t expected = 0;
  // Bytes of the complete output: the digits of each number plus its newline. 1 to 9 take 2 bytes
  // each, 10 to 99 take 3, and the whole sequence 6,888,896.
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i).size() + 1;
  const fs::path log = dir.path() / "data" / "services" / "writer" / "stdout.log";
  double cpu = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(log, ec);
    const double cpu_before = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto started = rt.block_on(controller->start(service));
    if (!started || !*started) {
      state.SkipWithError("start failed");
      break;
    }
    while (fs::file_size(log, ec) < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted from before the start call, so launching the service is part of the time, while
    // removing the old log is not.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Includes the polling loop above, which runs in this same process.
    cpu += cpu_seconds() - cpu_before;
  }
  // The rate divides by the summed manual times: three iterations of 0.5 s would give 2,000,000
  // lines/s.
  state.counters["lines/s"] = benchmark::Counter(double(kLines) * state.iterations(), benchmark::Counter::kIsRate);
  // The mean per iteration; the lower bound of 1 avoids dividing by zero.
  state.counters["engine_cpu_s"] = cpu / std::max<double>(1, state.iterations());
}
BENCHMARK(BM_PumpThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
