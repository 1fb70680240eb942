// The engine daemon's memory over a burst of large manifests: ten posts of
// 9 MiB manifests (one service with a large environment, each post a new
// version), then one history listing. For each step the daemon's peak RSS
// (VmHWM) and its RSS once it has settled (a few seconds after), beside the
// RSS before the burst. Reference (a daemon that decoded the whole history
// for each post): 17 MB before, peak 853 MB, settled 632 MB.
//   BRINDLE_BENCH_SETTLE_SECONDS  the wait before a settled figure (5)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/background_program.hpp"
#include "support/daemon_bench.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kManifestBytes = 9 * 1024 * 1024;
constexpr int kPosts = 10;

// A "Name:   N kB" line of /proc/PID/status, in MB.
double status_mb(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Resets VmHWM to the current RSS, so that the next peak is that step's own.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// About `bytes` of manifest: its one service's download never succeeds (a
// closed loopback port), so nothing but the manifest takes memory.
std::string large_manifest(int version, std::size_t bytes) {
  std::string env;
  for (int i = 0; env.size() < bytes; ++i) {
    if (i > 0) env += ',';
    env += fmt::format(R"("VARIABLE_{:05d}":"{:03d} {}")", i, version, std::string(1000, 'v'));
  }
  return fmt::format(
      R"({{"version":"big-{}","services":{{"big":{{"label":"Big","type":"binary","source":"http://127.0.0.1:9/big.tar.gz",)"
      R"("binary":"bin/server","env":{{{}}}}}}}}})",
      version, env);
}

}  // namespace

int main() {
  const char* settle_env = std::getenv("BRINDLE_BENCH_SETTLE_SECONDS");
  const auto settle = std::chrono::seconds(settle_env ? std::atoi(settle_env) : 5);
  brindle::testing::TempDir dir;
  brindle::testing::HttpTestServer archives;
  brindle::bench::DaemonRun run(dir / "run", archives, 0);
  auto daemon = run.start("manifest-memory");
  if (!daemon) {
    fmt::print("manifest_memory: the daemon did not start\n");
    return 1;
  }
  const pid_t pid = daemon->pid();
  std::this_thread::sleep_for(2s);
  const double before = status_mb(pid, "VmRSS");

  reset_peak(pid);
  int failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int v = 0; v < kPosts; ++v) {
    brindle::testing::HttpAsk post{"POST", {"Content-Type: application/json"}, large_manifest(v, kManifestBytes)};
    const auto answer = brindle::testing::http_request(
        brindle::testing::loopback_url(run.api_port(), "/api/manifest"), post);
    if (answer.status != 201) {
      fmt::print("  post {}: {} {}{}\n", v, answer.status, answer.error, answer.body.substr(0, 200));
      ++failures;
    }
  }
  const double posts_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double posts_peak = status_mb(pid, "VmHWM");
  std::this_thread::sleep_for(settle);
  const double posts_settled = status_mb(pid, "VmRSS");

  reset_peak(pid);
  const auto history =
      brindle::testing::http_request(brindle::testing::loopback_url(run.api_port(), "/api/manifest/history"));
  if (history.status != 200) {
    fmt::print("  history: {} {}{}\n", history.status, history.error, history.body.substr(0, 200));
    ++failures;
  }
  const double listing_peak = status_mb(pid, "VmHWM");
  std::this_thread::sleep_for(settle);
  const double listing_settled = status_mb(pid, "VmRSS");

  fmt::print("manifest_memory: {} posts of {:.1f} MiB, then GET /api/manifest/history ({:.1f} MB){}\n", kPosts,
             kManifestBytes / 1048576.0, history.body.size() / 1e6, failures ? "  (errors!)" : "");
  fmt::print("  RSS before                  {:>7.1f} MB   (reference 17 MB)\n", before);
  fmt::print("  posts: peak                 {:>7.1f} MB   (reference 853 MB), {:.1f} s\n", posts_peak, posts_seconds);
  fmt::print("  posts: settled              {:>7.1f} MB   (reference 632 MB)\n", posts_settled);
  fmt::print("  history listing: peak       {:>7.1f} MB\n", listing_peak);
  fmt::print("  history listing: settled    {:>7.1f} MB\n", listing_settled);
  daemon->signal(SIGTERM);
  daemon->wait(60s);
  return failures ? 1 : 0;
}
