// GET /api/openapi.json builds and writes the whole document on every
// request: its latency (median and p99) beside copying the reference page,
// which is rendered once, as GET /api/docs does, and beside nlohmann-json
// writing the same document from a DOM already built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/openapi/api_doc.hpp"
#include "api/openapi/page.hpp"

namespace {

using brindle::api::openapi::ApiDoc;

void set_latency_counters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class Op>
void timed(benchmark::State& state, std::size_t bytes, Op op) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    op();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  set_latency_counters(state, micros);
}

void BM_BuildAndWriteDocument(benchmark::State& state) {
  std::size_t bytes = ApiDoc::openapi_json().size();
  timed(state, bytes, [] {
    auto text = ApiDoc::openapi_json();
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_BuildAndWriteDocument)->Unit(benchmark::kMicrosecond);

// Reference: what each GET /api/docs costs, a copy of the finished page.
void BM_ReferenceCopyRenderedPage(benchmark::State& state) {
  const std::string page = brindle::api::openapi::render_reference_page(ApiDoc::openapi_json());
  timed(state, page.size(), [&] {
    std::string copy = page;
    benchmark::DoNotOptimize(copy);
  });
}
BENCHMARK(BM_ReferenceCopyRenderedPage)->Unit(benchmark::kMicrosecond);

// Reference: writing alone, from a DOM of the same document built beforehand.
void BM_ReferenceNlohmannDump(benchmark::State& state) {
  const auto dom = nlohmann::ordered_json::parse(ApiDoc::openapi_json());
  std::size_t bytes = dom.dump().size();
  timed(state, bytes, [&] {
    auto text = dom.dump();
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_ReferenceNlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
