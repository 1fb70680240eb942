// Reading a 1,000-service manifest: our positioned JSON and YAML values and
// the full manifest load, beside nlohmann-json's DOM parse of the same JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/yaml_reader.hpp"

namespace {

// Two generators write the same set of services, once as JSON and once as YAML, and the benchmarks
// parse those texts over and over. Each text is built once, on first use, and then shared, so all
// runs of a format read identical bytes. The value parsers and the DOM parse also report bytes per
// second, which allows for the two formats differing in length; the full loads report time alone.
constexpr int kServices = 1000;

std::string manifest_json() {
  std::string out = R"({"version":"1.0","services":{)";
  for (int i = 0; i < kServices; ++i) {
    // A comma goes before every entry but the first, since JSON allows no trailing comma.
    if (i) out += ",";
    // Doubled braces come out of fmt as single ones. {0} is the index and {1} the port, so i = 7
    // gives svc7 on port 10007.
    out += fmt::format(
        R"("svc{0}":{{"label":"Service {0}","source":"https://example.invalid/svc{0}.tar.gz","type":"binary",)"
        R"("binary":"bin/svc","port":{1},"env":{{"PORT":"{1}","MODE":"prod"}},"args":["--port","{1}"],)"
        R"("health_check":{{"method":"http","endpoint":"/health","interval":"10s"}},)"
        R"("restart":{{"mode":"always","attempts":5}}}})",
        i, 10000 + i);
  }
  // Plain text that fmt never sees, so both braces are kept: one closes services, the other the
  // document.
  out += "}}";
  return out;
}

std::string manifest_yaml() {
  // The version is quoted because a bare 1.0 would be a YAML number, while the JSON text has a
  // string. PORT and the args are quoted below for the same reason; port stays a number in both.
  std::string out = "version: \"1.0\"\nservices:\n";
  for (int i = 0; i < kServices; ++i) {
    out += fmt::format(
        "  svc{0}:\n    label: Service {0}\n    source: https://example.invalid/svc{0}.tar.gz\n"
        "    type: binary\n    binary: bin/svc\n    port: {1}\n    env:\n      PORT: \"{1}\"\n      MODE: prod\n"
        "    args: [\"--port\", \"{1}\"]\n    health_check:\n      method: http\n      endpoint: /health\n"
        "      interval: 10s\n    restart:\n      mode: always\n      attempts: 5\n",
        i, 10000 + i);
  }
  return out;
}

// A function-local static is initialised once, even with several threads, and the reference stays
// valid until the program exits.
const std::string& json_text() {
  static const std::string text = manifest_json();
  return text;
}
const std::string& yaml_text() {
  static const std::string text = manifest_yaml();
  return text;
}

void BM_JsonPositionedValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brindle::utils::parse_json(json_text()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_text().size()));
}
BENCHMARK(BM_JsonPositionedValue)->Unit(benchmark::kMillisecond);

// Takes the same text as BM_JsonPositionedValue, so the two times compare directly.
void BM_JsonNlohmannDom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(json_text()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_text().size()));
}
BENCHMARK(BM_JsonNlohmannDom)->Unit(benchmark::kMillisecond);

void BM_YamlPositionedValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brindle::utils::parse_yaml(yaml_text()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(yaml_text().size()));
}
BENCHMARK(BM_YamlPositionedValue)->Unit(benchmark::kMillisecond);

// from_string is handed only the text, here and in the YAML case below, with nothing that names
// the format.
void BM_ManifestFromJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brindle::manifest::Manifest::from_string(json_text()));
}
BENCHMARK(BM_ManifestFromJson)->Unit(benchmark::kMillisecond);

void BM_ManifestFromYaml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brindle::manifest::Manifest::from_string(yaml_text()));
}
BENCHMARK(BM_ManifestFromYaml)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
