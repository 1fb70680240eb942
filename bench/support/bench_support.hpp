#pragma once
// What several benchmarks need: a scratch directory, a shared runtime to run
// one engine operation from the benchmark's thread, a controller over a
// scratch directory, a binary service whose unpacked tree is already in the
// cache (so a start never downloads), and markers as a start writes them.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "manifest/service.hpp"
#include "reconciler/state/marker.hpp"
#include "runtime/runtime.hpp"

namespace brindle::reconciler {
class ServiceController;
}

namespace brindle::bench {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

runtime::Runtime& shared_runtime();

// A benchmark cannot go on without the operation's result.
template <class T>
T run_or_abort(runtime::Task<T> task) {
  auto joined = shared_runtime().block_on(std::move(task));
  if (!joined) std::abort();
  return std::move(joined).value();
}

// `bin/server` = `script` under the service's cached tree in `cache`.
manifest::Service cached_binary_service(const std::filesystem::path& cache, const std::string& name,
                                        const std::string& script);

// A controller over `dir`/data and `dir`/cache, its store created on `rt`;
// null when the store cannot be.
std::unique_ptr<reconciler::ServiceController> open_controller(runtime::Runtime& rt, const std::filesystem::path& dir);

// The marker of binary service "svc<i>" recorded now, with `process` as its
// process, whose start time and log paths are filled in.
reconciler::InstanceMarker binary_marker(int i, reconciler::ProcessInfo process);

}  // namespace brindle::bench
