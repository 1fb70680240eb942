// What the asset table costs the build: the generator's run over desktop/ui's
// build output (Brotli at its highest quality, the round trip, the source)
// and the compile of the source it writes, with the build's compiler and
// optimisation. Reference: the same compile of an empty translation unit
// (the compiler's start-up). Medians of five runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

double run_seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    fmt::print(stderr, "failed ({}): {}\n", status, command);
    std::exit(1);
  }
  return seconds;
}

double median_seconds(const std::string& command) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(run_seconds(command));
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / fmt::format("brindle-asset-table-bench-{}", ::getpid());
  fs::create_directories(work);
  const fs::path source = work / "table.cpp";
  const fs::path empty = work / "empty.cpp";
  std::FILE* f = std::fopen(empty.c_str(), "w");
  std::fclose(f);

  const std::string generate = fmt::format("{} {} {} brindle::desktop::assets bench_entries", BRINDLE_ASSET_TABLE_GENERATOR,
                                           BRINDLE_UI_DIST, source.string());
  const double generator = median_seconds(generate);
  const std::string compile = fmt::format("{} {} -std=c++20 -I{} -c {{}} -o {{}}", BRINDLE_CXX, BRINDLE_CXX_FLAGS,
                                          BRINDLE_DESKTOP_DIR);
  const fs::path object = work / "table.o";
  const double table = median_seconds(fmt::format(fmt::runtime(compile), source.string(), object.string()));
  const double reference =
      median_seconds(fmt::format(fmt::runtime(compile), empty.string(), (work / "empty.o").string()));

  std::uintmax_t plain = 0;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(BRINDLE_UI_DIST)) {
    if (entry.is_regular_file()) {
      plain += entry.file_size();
      ++files;
    }
  }
  fmt::print("asset table of {} files, {} plain bytes; generated source {} bytes, object {} bytes\n", files, plain,
             fs::file_size(source), fs::file_size(object));
  fmt::print("{:<40} {:>10.3f} s\n", "generator run", generator);
  fmt::print("{:<40} {:>10.3f} s\n", "compile of the generated table", table);
  fmt::print("{:<40} {:>10.3f} s\n", "reference: compile of an empty file", reference);
  fs::remove_all(work);
  return 0;
}
