// Five services under the engine daemon, and 20 rounds of SIGKILL to the
// daemon at a random moment (mid-cycle, mid-start, mid-download: the archive
// server answers slowly), each followed by a new daemon on the same
// directories. At the end: services running, processes per service, and
// processes of the services that no marker records. Goal: 5, 1 each, 0.
//   BRINDLE_BENCH_ROUNDS  the number of rounds (20)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/bench_support.hpp"
#include "support/daemon_bench.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brindle;

constexpr int kServices = 5;

int rounds() {
  const char* v = std::getenv("BRINDLE_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 20;
}

// The PIDs that the markers record, by service name.
std::map<std::string, int> recorded_pids(const fs::path& data) {
  std::map<std::string, int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "services", ec)) {
    const auto text = testing::read_file(e.path() / "instance.json");
    auto marker = nlohmann::json::parse(text, nullptr, false);
    if (marker.is_discarded() || !marker["process"].is_object()) continue;
    pids[e.path().filename().string()] = marker["process"]["pid"].get<int>();
  }
  return pids;
}

}  // namespace

int main() {
  bench::ScratchDir scratch;
  testing::HttpTestServer archives;
  bench::DaemonRun run(scratch.path() / "storm", archives, kServices, 300ms);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_ms(0, 4000);

  {
    auto first = run.start("daemon-0");
    if (!first || !run.post_manifest()) {
      fmt::print(stderr, "crash_storm: the first daemon did not take the manifest\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    first->signal(SIGKILL);
    first->wait();
  }
  for (int round = 1; round < rounds(); ++round) {
    auto daemon = run.start(fmt::format("daemon-{}", round));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    if (daemon) {
      daemon->signal(SIGKILL);
      daemon->wait();
    }
  }

  // The last daemon is left to settle, then counted.
  auto last = run.start("daemon-last");
  const bool listening = bench::until_all_listen(run.ports(), std::chrono::steady_clock::now()).has_value();
  std::this_thread::sleep_for(2s);

  int running = 0;
  const auto answer = testing::http_request(testing::loopback_url(run.api_port(), "/api/services?limit=100"));
  auto listed = nlohmann::json::parse(answer.body, nullptr, false);
  if (!listed.is_discarded()) {
    for (const auto& s : listed["data"]) running += s["status"]["state"] == "Running";
  }

  const auto services_dir = run.dir() / "cache" / "services";
  const auto recorded = recorded_pids(run.dir() / "data");
  std::set<int> recorded_groups;
  for (const auto& [name, pid] : recorded) recorded_groups.insert(pid);
  std::map<std::string, int> per_service;
  int unrecorded = 0;
  for (pid_t pid : bench::processes_of(services_dir)) {
    std::error_code ec;
    const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).lexically_relative(services_dir);
    per_service[exe.begin()->string()] += 1;
    if (!recorded_groups.contains(bench::process_group_of(pid))) ++unrecorded;
  }

  fmt::print("Crash storm: {} rounds of SIGKILL to the daemon, {} services\n", rounds(), kServices);
  fmt::print("all ports listening after the last start: {}\n", listening ? "yes" : "no");
  fmt::print("services running: {} (goal {})\n", running, kServices);
  for (int i = 0; i < kServices; ++i) {
    const auto name = fmt::format("idle{}", i);
    fmt::print("  {}: {} process(es) (goal 1)\n", name, per_service[name]);
  }
  fmt::print("processes that no marker records: {} (goal 0)\n", unrecorded);

  if (last) {
    last->signal(SIGTERM);
    last->wait(60s);
  }
  for (pid_t pid : bench::processes_of(services_dir)) ::kill(pid, SIGKILL);
  return 0;
}
