// The engine facade on a real data directory: set_manifest of a 100-service
// manifest (pipeline, hand-over to the reconciler, append with a durable
// commit) and get_latest_manifest over a full history of ten such
// manifests, median and p99; beside a bare SQLite upsert of the same bytes
// with the same durability, the floor of the append.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_support.hpp"

namespace {

using brindle::bench::run_or_abort;
using brindle::bench::ScratchDir;
using brindle::orchestrator::Orchestrator;
using brindle::orchestrator::OrchestratorConfig;
using Clock = std::chrono::steady_clock;

// The benchmarks share one generated manifest shape and time each operation by hand, collecting
// one sample per iteration for the median and p99. Two of them open an engine on a scratch
// directory: one applies a manifest through the whole engine, the other fills the store and reads
// the latest entry back. The third writes the same manifest's JSON straight to SQLite. Manifests
// are parsed and databases opened before the loops, so the samples hold only the operation itself.
std::string manifest_text(int services, const std::string& version) {
  std::string out = fmt::format(R"({{"version":"{}","services":{{)", version);
  for (int i = 0; i < services; ++i) {
    if (i > 0) out += ",";
    // Four braces become two after fmt, which leaves a template such as {{HostLanIp}} for the
    // engine to render; two become a plain JSON brace. With i = 5 the service is svc5 on port
    // 20005.
    out += fmt::format(
        R"("svc{0}":{{"label":"Service {0}","source":"https://downloads.example/svc{0}-{{{{ManifestVersion}}}}.tar.gz",)"
        R"("type":"binary","binary":"bin/svc","port":{1},)"
        R"("env":{{"PORT":"{1}","HOST":"{{{{HostLanIp}}}}","DATA":"{{{{OrchestratorDataDir}}}}/svc{0}"}},)"
        R"("args":["--port","{1}","--secret","{{{{HostTransientSecret}}}}"]}})",
        i, 20000 + i);
  }
  // Appended without fmt, so both braces stay and close services and the document. With no
  // services the result is still valid JSON.
  return out + "}}";
}

// Aborts on a manifest that doesn't parse, so callers can use the result unchecked.
brindle::manifest::Manifest parsed(int services, const std::string& version) {
  auto m = brindle::manifest::Manifest::from_string(manifest_text(services, version));
  if (!m) std::abort();
  return std::move(m).value();
}

// Callers must declare the ScratchDir before the engine: locals are destroyed in reverse order, so
// the engine closes before its directory goes away.
std::unique_ptr<Orchestrator> open_engine(const ScratchDir& dir) {
  OrchestratorConfig config;
  config.data_dir = dir.path() / "data";
  config.cache_dir = dir.path() / "cache";
  auto built = run_or_abort(Orchestrator::with_config(config));
  if (!built) std::abort();
  return std::make_unique<Orchestrator>(std::move(built).value());
}

// Sorts the caller's samples in place, so their time order is lost. With 1,000 samples the median
// is index 500 and the p99 index 990; with 100 the p99 is index 99, the slowest one. An empty
// vector sets no counters.
void set_latency_counters(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_SetManifest100Services(benchmark::State& state) {
  ScratchDir dir;
  auto engine = open_engine(dir);
  const auto manifest = parsed(100, "1.0");
  std::vector<double> micros;
  // The same manifest, version 1.0, is applied in every pass, so after the first one the engine is
  // given a version it has already seen.
  for (auto _ : state) {
    const auto started = Clock::now();
    auto applied = run_or_abort(engine->set_manifest(manifest));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    // Checked after the sample is taken, so the check isn't timed.
    if (!applied) std::abort();
  }
  set_latency_counters(state, micros);
}
// Real time, because waits for the disk and work on other threads don't show in this thread's CPU
// time.
BENCHMARK(BM_SetManifest100Services)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetLatestManifestFullHistory(benchmark::State& state) {
  ScratchDir dir;
  auto engine = open_engine(dir);
  // Ten distinct versions, v0 to v9, go straight into the store without passing through
  // set_manifest.
  for (int v = 0; v < 10; ++v) {
    if (!engine->store()->append_manifest(parsed(100, fmt::format("v{}", v)))) std::abort();
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto latest = engine->store()->get_latest_manifest();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    // Two checks: the read itself succeeded, and it found a manifest.
    if (!latest || !*latest) std::abort();
    benchmark::DoNotOptimize(latest);
  }
  set_latency_counters(state, micros);
}
BENCHMARK(BM_GetLatestManifestFullHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: one upsert of the same compact JSON in WAL mode with full
// sync, no pipeline, no listing for the cleanup.
void BM_ReferenceBareSqliteUpsert(benchmark::State& state) {
  ScratchDir dir;
  const auto path = dir.path() / "bare.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  // Parsed and written out again, so the value is the manifest's own JSON form and not the
  // generator's text.
  const std::string value = parsed(100, "1.0").to_json();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    // The key is fixed, so each pass replaces the same row and the table never grows past one.
    // Preparing and finalizing the statement are timed too.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES ('manifest:1.0', ?1)", -1, &stmt, nullptr);
    // SQLITE_STATIC tells SQLite not to copy the bytes; value must stay unchanged until the
    // statement is finalized, and it outlives the loop.
    sqlite3_bind_blob(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_finalize(stmt);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  sqlite3_close(db);
  set_latency_counters(state, micros);
}
BENCHMARK(BM_ReferenceBareSqliteUpsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
