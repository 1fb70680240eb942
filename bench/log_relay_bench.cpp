// One service's output through its log relay process: 1,000,000 short lines
// written into the relay's pipe until they are all in stdout.log (10 MiB
// files, 5 copies), beside the same lines through the line writer in-process
// (rotating_log_bench's BM_LineWriterReads). The counters give the relay's
// memory once it has carried them: RSS, and PSS (its shared pages split among
// their users, the fairer cost of one more relay). Real time: the work is
// in the other process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "reconciler/controller/log_relay.hpp"
#include "support/bench_support.hpp"
#include "utils/os/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::reconciler::find_log_relay;
using brindle::reconciler::start_log_relay;

constexpr int kLines = 1'000'000;

const std::string& output() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kLines; ++i) out += fmt::format("line {:07} service output\n", i);
    return out;
  }();
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A "Name:   N kB" line of a /proc file, in kB.
double proc_kb(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return 0;
}

void BM_RelayCarriesLines(benchmark::State& state) {
  brindle::bench::ScratchDir dir;
  auto program = find_log_relay();
  if (!program) {
    state.SkipWithError(program.error().c_str());
    return;
  }
  const fs::path log = dir.path() / "stdout.log";
  const std::string_view text = output();  // built outside the timing
  double rss_kb = 0;
  double pss_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(log);
    auto relay = start_log_relay(*program, {log, dir.path() / "stderr.log", {}});
    if (!relay) {
      state.SkipWithError(relay.error().c_str());
      return;
    }
    brindle::utils::os::ChildGuard guard(relay->pid, true);
    state.ResumeTiming();
    if (!write_all(relay->stdout_pipe.get(), text)) state.SkipWithError("write failed");
    state.PauseTiming();
    rss_kb = proc_kb(relay->pid, "status", "VmRSS");
    pss_kb = proc_kb(relay->pid, "smaps_rollup", "Pss");
    state.ResumeTiming();
    // Until the relay has written the last line and ended.
    relay->stdout_pipe.reset();
    relay->stderr_pipe.reset();
    (void)guard.wait();
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kLines, benchmark::Counter::kIsRate);
  state.counters["relay_rss_kB"] = rss_kb;
  state.counters["relay_pss_kB"] = pss_kb;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(output().size()));
}
BENCHMARK(BM_RelayCarriesLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
