// The instance store on a real directory: a listing from disk over 10, 100
// and 1,000 markers beside reading the same files into nlohmann-json's DOM,
// and the latency of one atomic save (median and p99) beside a bare
// write-fsync-rename of the same bytes. Store calls go through the runtime
// from the benchmark thread, so the figures are wall-clock time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reconciler/state/store.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::bench::run_or_abort;
using brindle::bench::ScratchDir;
using brindle::reconciler::InstanceMarker;
using brindle::reconciler::InstanceStore;

InstanceMarker marker(int i) {
  brindle::reconciler::ProcessInfo p;
  p.pid = static_cast<std::uint32_t>(10000 + i);
  p.port = static_cast<std::uint16_t>(20000 + i);
  p.binary_path = fmt::format("/cache/services/svc{}/0123456789abcdef/extracted/bin/svc", i);
  p.env = {{"PORT", std::to_string(20000 + i)}, {"MODE", "prod"}, {"TOKEN", std::string(32, 'x')}};
  p.args = {"--port", std::to_string(20000 + i)};
  return brindle::bench::binary_marker(i, std::move(p));
}

void set_latency_counters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_LoadAllFresh(benchmark::State& state) {
  ScratchDir dir;
  auto store = *run_or_abort(InstanceStore::create(dir.path()));
  for (int i = 0; i < state.range(0); ++i) {
    if (!run_or_abort(store.save(marker(i)))) std::abort();
  }
  for (auto _ : state) {
    auto markers = run_or_abort(store.load_all_fresh());
    if (!markers || static_cast<std::int64_t>((*markers)->size()) != state.range(0)) std::abort();
    benchmark::DoNotOptimize(markers);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadAllFresh)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: list the same directories and parse each file into a DOM,
// without typed reading, validation or the cache.
void BM_ReferenceReadIntoNlohmannDom(benchmark::State& state) {
  ScratchDir dir;
  auto store = *run_or_abort(InstanceStore::create(dir.path()));
  for (int i = 0; i < state.range(0); ++i) {
    if (!run_or_abort(store.save(marker(i)))) std::abort();
  }
  for (auto _ : state) {
    std::vector<nlohmann::json> docs;
    for (const auto& entry : fs::directory_iterator(dir.path() / "services")) {
      std::ifstream in(entry.path() / "instance.json", std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      docs.push_back(nlohmann::json::parse(ss.str()));
    }
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceReadIntoNlohmannDom)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Save(benchmark::State& state) {
  ScratchDir dir;
  auto store = *run_or_abort(InstanceStore::create(dir.path()));
  auto m = marker(1);
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!run_or_abort(store.save(m))) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  set_latency_counters(state, micros);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: the durable minimum for the same bytes, a write, an fsync and
// a rename, with no temporary-file name, validation or directory sync, on
// the same blocking pool (so both figures include the trip through it).
template <class F>
brindle::runtime::Task<void> blocking(F fn) {
  co_await brindle::runtime::run_blocking(fn);
}

void BM_ReferenceWriteFsyncRename(benchmark::State& state) {
  ScratchDir dir;
  const auto text = *brindle::reconciler::marker_to_json(marker(1));
  const auto tmp = dir.path() / "instance.json.tmp";
  const auto final_path = dir.path() / "instance.json";
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto write = [&] {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
        std::abort();
      }
      ::close(fd);
      if (::rename(tmp.c_str(), final_path.c_str()) != 0) std::abort();
    };
    run_or_abort(blocking(write));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  set_latency_counters(state, micros);
}
BENCHMARK(BM_ReferenceWriteFsyncRename)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
