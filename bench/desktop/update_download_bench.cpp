// The updater's download of a 100 MiB package from the loopback test
// server: BLAKE2b-512 computed while the body streams to the staged file
// (what the updater does) beside the same download followed by a second
// pass over the file. Then the restart: from the line a program prints just
// before it restarts itself to the first line of the restarted image.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/download.hpp"
#include "updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle::desktop::updater;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPackageSize = 100ull * 1024 * 1024;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One download into a staged file; with `second_pass`, the digest is
// computed afterwards by reading the file again.
double download_once(const std::string& url, const UpdateRoot& root, bool second_pass) {
  auto package = StagedPackage::create(root);
  if (!package) return -1;
  const auto started = Clock::now();
  auto digest = download_package(url, update_transfer_rules(true), *package, [](std::size_t, auto) {}, [] {}, nullptr);
  if (!digest) {
    fmt::print(stderr, "{}\n", digest.error().message);
    return -1;
  }
  if (second_pass) {
    StreamingDigest again;
    std::string buffer(1 << 20, '\0');
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(package->fd(), buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      again.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += n;
    }
    (void)again.finish();
  }
  return seconds_since(started);
}

// Seconds from the probe's "children" line (printed just before it
// restarts) to its restarted image's "generation 1" line.
double restart_once(const fs::path& probe) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::unsetenv("BRINDLE_PROBE_GENERATION");
    ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  FILE* out = ::fdopen(pipe_fds[0], "r");
  char line[256];
  Clock::time_point before{};
  double elapsed = -1;
  pid_t children[2] = {0, 0};
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text(line);
    if (text.starts_with("children ")) {
      before = Clock::now();
      std::sscanf(line, "children %d %d", &children[0], &children[1]);
    }
    if (text.starts_with("generation 1 ")) {
      elapsed = seconds_since(before);
      break;
    }
  }
  // The children outlive the probe otherwise, holding its standard error.
  for (pid_t child : children) {
    if (child > 0) ::kill(child, SIGKILL);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::fclose(out);
  return elapsed;
}

}  // namespace

int main() {
  brindle::testing::HttpTestServer server;
  brindle::testing::HttpReply reply;
  reply.generated_size = kPackageSize;
  server.set("/package.tar.gz", reply);
  brindle::testing::TempDir dir;
  const UpdateRoot root{dir.path()};

  fmt::print("update package download, {} MiB from loopback, median of {}:\n", kPackageSize >> 20, kRounds);
  for (bool second_pass : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) times.push_back(download_once(server.url("/package.tar.gz"), root, second_pass));
    const double t = median(times);
    fmt::print("  {:<36} {:8.3f} s  {:8.1f} MiB/s\n",
               second_pass ? "download, then BLAKE2b second pass" : "BLAKE2b while streaming", t,
               static_cast<double>(kPackageSize >> 20) / t);
  }

  std::vector<double> restarts;
  for (int i = 0; i < 20; ++i) restarts.push_back(restart_once(BRINDLE_RESTART_PROBE_PATH));
  fmt::print("restart: exec to the restarted image's first line, median of 20: {:.2f} ms\n", median(restarts) * 1000);
  return 0;
}
