// The per-cycle and per-apply costs of a service: the runtime hash (every
// reconciliation cycle, for every running instance), beside one SHA-256
// call over the same bytes; rendering a service's templates; its resolution
// with a label made from the key.
#include <benchmark/benchmark.h>

#include <sodium/crypto_hash_sha256.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "manifest/render.hpp"
#include "utils/os/platform.hpp"

namespace {

using brindle::manifest::Service;
using brindle::manifest::ServiceConfig;

// One sample service feeds every benchmark here: its templates sit in the source, the environment
// and the arguments, so rendering has work in each. The hash and its digest reference read it
// unchanged, while rendering and resolution work on a fresh copy per pass. Those copies are inside
// the timing, so BM_CopyService gives the share to subtract from BM_RenderService.
Service typical_service() {
  Service s;
  s.name = "api_gateway";
  s.label = "";
  s.source = "https://downloads.example.invalid/{{HostPlatform}}-{{HostArch}}/gateway-1.4.2.tar.gz";
  ServiceConfig::Binary b;
  b.port = 8443;
  b.binary = "bin/gateway";
  // fmt halves the braces, so i = 3 gives value-3-{{HostLanIp}}. The strings around it don't go
  // through fmt and are written with the final two braces.
  for (int i = 0; i < 10; ++i) b.env[fmt::format("GATEWAY_SETTING_{}", i)] = fmt::format("value-{}-{{{{HostLanIp}}}}", i);
  b.args = {"--listen", "{{HostLanIp}}:{{ServicePort}}", "--data", "{{ServiceDataDir}}", "--token",
            "{{HostTransientSecret}}"};
  s.config.value = std::move(b);
  return s;
}

void BM_RuntimeHash(benchmark::State& state) {
  const Service s = typical_service();
  for (auto _ : state) benchmark::DoNotOptimize(s.calculate_runtime_hash());
}
BENCHMARK(BM_RuntimeHash);

// Reference: the same bytes, already laid out, in one digest call.
void BM_Sha256OfSameBytes(benchmark::State& state) {
  const Service s = typical_service();
  // Both dereferences rely on typical_service, which stores a Binary and sets its port and binary.
  // The reference points into s, so s must outlive it.
  const auto& b = *s.config.binary();
  std::string bytes = s.source + "binary" + std::to_string(*b.port) + *b.binary;
  // Copied to a vector and sorted by key, so the bytes don't depend on the map's iteration order.
  std::vector<std::pair<std::string, std::string>> env(b.env.begin(), b.env.end());
  std::sort(env.begin(), env.end());
  for (const auto& [k, v] : env) bytes += k + v;
  for (const auto& a : b.args) bytes += a;
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The bytes are laid out before the loop, so only the digest is timed.
  for (auto _ : state) {
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Sha256OfSameBytes);

void BM_RenderService(benchmark::State& state) {
  const Service s = typical_service();
  // The values are matched by position, so their order must follow the members of ManifestVars.
  const brindle::manifest::ManifestVars vars{
      {"linux", "amd64", "192.168.1.20", "/home/user", "6f1c2a7e-4b1d-4c3e-9a55-0d2e8c1f7b90"},
      {"0.1.0", "/home/user/.local/share/brindle", "/home/user/.cache/brindle"},
      "1.0"};
  for (auto _ : state) {
    // Each pass needs a copy whose placeholders are still in place; a service already rendered
    // would leave nothing to replace.
    Service copy = s;
    benchmark::DoNotOptimize(copy.render_with(vars));
  }
}
BENCHMARK(BM_RenderService)->Unit(benchmark::kMicrosecond);

// Reference: the copy that the rendering above starts from.
void BM_CopyService(benchmark::State& state) {
  const Service s = typical_service();
  for (auto _ : state) {
    Service copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyService)->Unit(benchmark::kMicrosecond);

void BM_ResolveManifest(benchmark::State& state) {
  brindle::manifest::Manifest m;
  m.version = "1";
  // The keys differ by index, serviceName0_worker to serviceName19_worker, since emplace would
  // drop a duplicate.
  for (int i = 0; i < 20; ++i) m.services.emplace(fmt::format("serviceName{}_worker", i), typical_service());
  // Detected once, outside the loop, so its cost stays out of the figures.
  const auto platform = brindle::utils::Platform::detect();
  for (auto _ : state) {
    auto copy = m;
    // An empty label makes resolve derive one from the key. The copy and this loop are part of the
    // measured time.
    for (auto& [key, service] : copy.services) service.label.clear();
    benchmark::DoNotOptimize(copy.resolve(platform));
  }
}
BENCHMARK(BM_ResolveManifest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
