// resolve per request over the embedded table, decompression included: the
// main bundle, the start page, a route that reaches the start page through
// its candidates. Reference: a plain copy of the same bytes, what a table
// stored uncompressed would cost.
#include <benchmark/benchmark.h>

#include <string>

#include "assets/embedded_assets.hpp"

namespace {

using brindle::desktop::assets::embedded_assets;

// The start page's module script.
std::string main_bundle_key() {
  auto page = embedded_assets().resolve("/");
  if (!page) return {};
  auto src = page->bytes.find("src=\"/assets/");
  if (src == std::string::npos) return {};
  src += 5;
  return page->bytes.substr(src, page->bytes.find('"', src) - src);
}

void resolve_path(benchmark::State& state, const std::string& path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = embedded_assets().resolve(path);
    if (!asset) {
      state.SkipWithError("no answer");
      return;
    }
    bytes = asset->bytes.size();
    benchmark::DoNotOptimize(asset->bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["plain_bytes"] = static_cast<double>(bytes);
}

void plain_copy(benchmark::State& state, const std::string& path) {
  auto asset = embedded_assets().resolve(path);
  if (!asset) {
    state.SkipWithError("no answer");
    return;
  }
  for (auto _ : state) {
    std::string copy = asset->bytes;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * asset->bytes.size()));
}

void BM_ResolveMainBundle(benchmark::State& state) { resolve_path(state, main_bundle_key()); }
void BM_ResolveStartPage(benchmark::State& state) { resolve_path(state, "/"); }
void BM_ResolveRouteSettings(benchmark::State& state) { resolve_path(state, "/settings"); }
void BM_ReferencePlainCopyMainBundle(benchmark::State& state) { plain_copy(state, main_bundle_key()); }
void BM_ReferencePlainCopyStartPage(benchmark::State& state) { plain_copy(state, "/"); }

}  // namespace

BENCHMARK(BM_ResolveMainBundle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveStartPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveRouteSettings)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePlainCopyMainBundle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePlainCopyStartPage)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
