// Reads of the API during bursts of concurrent restarts of one service under
// the engine daemon: 15 POST /api/services/idle0/restart at once while GET
// /api/services is asked again and again until every restart has answered.
// Prints the reads' p50, p99 and worst latency, how long the burst took and
// what each restart answered. Goal: read p99 under 100 ms, every restart
// answered 200 with "restarted" or "joined".
//   BRINDLE_BENCH_ROUNDS  the number of bursts (5)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/bench_support.hpp"
#include "support/daemon_bench.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brindle;
using Clock = std::chrono::steady_clock;

constexpr int kRestarts = 15;

int rounds() {
  const char* v = std::getenv("BRINDLE_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 5;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main() {
  bench::ScratchDir scratch;
  testing::HttpTestServer archives;
  bench::DaemonRun run(scratch.path() / "burst", archives, 1);
  auto daemon = run.start("daemon");
  if (!daemon || !run.post_manifest() ||
      !bench::until_all_listen(run.ports(), Clock::now()).has_value()) {
    fmt::print(stderr, "restart_burst: the daemon did not run the service\n");
    return 1;
  }
  const std::string restart_url = testing::loopback_url(run.api_port(), "/api/services/idle0/restart");
  const std::string list_url = testing::loopback_url(run.api_port(), "/api/services");

  std::vector<double> reads;
  std::vector<double> bursts;
  std::map<std::string, int> answers;
  for (int round = 0; round < rounds(); ++round) {
    std::atomic<int> pending{kRestarts};
    std::mutex mutex;
    const auto began = Clock::now();
    std::vector<std::thread> restarts;
    for (int i = 0; i < kRestarts; ++i) {
      restarts.emplace_back([&] {
        testing::HttpAsk ask;
        ask.method = "POST";
        const auto answer = testing::http_request(restart_url, ask);
        auto body = nlohmann::json::parse(answer.body, nullptr, false);
        std::string kind = fmt::format("{}", answer.status);
        if (answer.status == 200 && !body.is_discarded() && body.contains("outcome")) {
          kind += " " + body["outcome"].get<std::string>();
        }
        std::lock_guard lock(mutex);
        ++answers[kind];
        --pending;
      });
    }
    std::vector<double> round_reads;
    while (pending.load() > 0) {
      const auto asked = Clock::now();
      const auto listed = testing::http_request(list_url);
      const double took = ms(Clock::now() - asked);
      if (listed.status == 200) round_reads.push_back(took);
    }
    for (auto& t : restarts) t.join();
    bursts.push_back(ms(Clock::now() - began));
    reads.insert(reads.end(), round_reads.begin(), round_reads.end());
    // The service runs again before the next burst.
    (void)bench::until_all_listen(run.ports(), Clock::now());
  }

  fmt::print("Restart burst: {} rounds of {} concurrent restarts of one service\n", rounds(), kRestarts);
  fmt::print("reads of GET /api/services meanwhile: {}\n", reads.size());
  fmt::print("read latency p50 {:.1f} ms, p99 {:.1f} ms (goal < 100 ms), worst {:.1f} ms\n", percentile(reads, 0.5),
             percentile(reads, 0.99), reads.empty() ? 0.0 : *std::max_element(reads.begin(), reads.end()));
  fmt::print("burst until the last answer: p50 {:.0f} ms, worst {:.0f} ms\n", percentile(bursts, 0.5),
             bursts.empty() ? 0.0 : *std::max_element(bursts.begin(), bursts.end()));
  for (const auto& [kind, count] : answers) fmt::print("  answered {}: {}\n", kind, count);

  daemon->signal(SIGTERM);
  daemon->wait(60s);
  return 0;
}
