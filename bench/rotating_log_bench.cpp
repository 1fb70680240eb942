// Writing 1,000,000 short lines of a child's output into a rotated log (10
// MiB files, 5 copies): fed in 8192-byte reads as a pump gets them, and one
// line at a time with two writes each, beside plain appends of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "utils/log/rotating_log.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::utils::LogLineWriter;
using brindle::utils::RotatingLogWriter;
using brindle::utils::RotationLimits;

constexpr int kLines = 1'000'000;
constexpr std::size_t kReadSize = 8192;

const std::string& output() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kLines; ++i) out += fmt::format("line {:07} service output\n", i);
    return out;
  }();
  return text;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "brindle-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void report(benchmark::State& state) {
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kLines, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(output().size()));
}

// Argument: the size limit; 0 leaves rotation out, to tell the framing's cost from the renames'.
void BM_LineWriterReads(benchmark::State& state) {
  ScratchDir dir;
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  LogLineWriter lines(RotatingLogWriter(dir.path() / "stdout.log", RotationLimits{limit, 5}));
  const std::string_view text = output();
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += kReadSize) {
      if (!lines.write(text.substr(at, kReadSize))) state.SkipWithError("write failed");
    }
    if (limit == 0) {
      state.PauseTiming();
      lines = LogLineWriter(RotatingLogWriter(dir.path() / "stdout.log", RotationLimits{0, 5}));
      fs::resize_file(dir.path() / "stdout.log", 0);
      state.ResumeTiming();
    }
  }
  report(state);
}
BENCHMARK(BM_LineWriterReads)->Arg(10 * 1024 * 1024)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_TwoWritesPerLine(benchmark::State& state) {
  ScratchDir dir;
  RotatingLogWriter writer(dir.path() / "stdout.log", RotationLimits{});
  const std::string_view text = output();
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (!writer.write_all(text.substr(at, end - at)) || !writer.write_all("\n"))
        state.SkipWithError("write failed");
      at = end + 1;
    }
  }
  report(state);
}
BENCHMARK(BM_TwoWritesPerLine)->Unit(benchmark::kMillisecond);

// Reference: the same reads appended to one file, no framing, no rotation.
void BM_PlainAppend(benchmark::State& state) {
  ScratchDir dir;
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open((dir.path() / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  const int fd = file.fd;
  const std::string_view text = output();
  for (auto _ : state) {
    state.PauseTiming();
    if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
    for (std::size_t at = 0; at < text.size(); at += kReadSize) {
      std::size_t n = std::min(kReadSize, text.size() - at);
      if (::write(fd, text.data() + at, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
    }
  }
  report(state);
}
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
