#pragma once
// What several benchmarks need: a scratch directory, a shared runtime to run
// one engine operation from the benchmark's thread, and a binary service
// whose unpacked tree is already in the cache (so a start never downloads).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "manifest/service.hpp"
#include "runtime/runtime.hpp"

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

}  // namespace brindle::bench
