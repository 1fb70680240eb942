#include "support/bench_support.hpp"

#include <stdlib.h>

#include <fstream>

namespace brindle::bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "brindle-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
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
  const fs::path exe = cache / "services" / name / s.calculate_source_hash() / "extracted" / "bin" / "server";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << script;
  return s;
}

}  // namespace brindle::bench
