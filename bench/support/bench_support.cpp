/*
 * Sets up what an engine benchmark needs before its timed loop: scratch space, a runtime, a
 * controller and service data. open_controller keeps its cache in `dir`/cache, so a benchmark
 * passes that same path to cached_binary_service. The ScratchDir has to outlive the controller,
 * whose data and cache lie inside it.
 */
#include "support/bench_support.hpp"

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>

#include "reconciler/controller/controller.hpp"
#include "utils/text/time.hpp"

namespace brindle::bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "brindle-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` must be writable and afterwards holds the real
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

runtime::Runtime& shared_runtime() {
  static runtime::Runtime runtime;
  return runtime;
}

manifest::Service cached_binary_service(const fs::path& cache, const std::string& name, const std::string& script) {
  manifest::Service s;
  s.name = name;
  s.label = name;
  s.source = "http://127.0.0.1:9/" + name + ".tar.gz";  // never fetched: the tree exists
  manifest::ServiceConfig::Binary b;
  b.binary = "bin/server";
  s.config.value = b;
  // The hash is part of the path, so source and config are set before it is computed.
  const fs::path exe = cache / "services" / name / s.calculate_source_hash() / "extracted" / "bin" / "server";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << script;
  return s;
}

std::unique_ptr<reconciler::ServiceController> open_controller(runtime::Runtime& rt, const fs::path& dir) {
  auto store = rt.block_on(reconciler::InstanceStore::create(dir / "data"));
  // Two layers can fail: the task itself, then the store's creation inside it.
  if (!store || !*store) return nullptr;
  return std::make_unique<reconciler::ServiceController>(
      std::make_shared<reconciler::InstanceStore>(std::move(*store).value()), dir / "data", dir / "cache");
}

reconciler::InstanceMarker binary_marker(int i, reconciler::ProcessInfo process) {
  const auto now = utils::now_utc();
  reconciler::InstanceMarker m;
  m.service_name = fmt::format("svc{}", i);
  m.service_type = "binary";
  m.service_runtime_hash = std::string(64, 'a');
  process.started_at = now;
  process.stdout_path = fmt::format("/data/services/svc{}/stdout.log", i);
  process.stderr_path = fmt::format("/data/services/svc{}/stderr.log", i);
  m.process = std::move(process);
  m.health.next_check = now;
  m.created_at = now;
  m.updated_at = now;
  return m;
}

}  // namespace brindle::bench
