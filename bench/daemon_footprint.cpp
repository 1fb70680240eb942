// The engine daemon's own footprint beside two other supervisors: 20
// identical idle services (archive already in the daemon's cache) under the
// daemon, under supervisord and under pm2; each supervisor's own RSS and CPU
// over an idle minute, and the time until all 20 listen, beside 20 bare
// fork/exec of the same binary. Then 100 services under the daemon, idle CPU.
// supervisord and pm2 come from scripts/install-deps --bench; a supervisor
// that is not installed gets an empty row.
//   BRINDLE_BENCH_IDLE_SECONDS  the idle window (60)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "support/background_program.hpp"
#include "support/bench_support.hpp"
#include "support/daemon_bench.hpp"
#include "support/loopback.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brindle::testing::BackgroundProgram;
using brindle::bench::cpu_and_rss;
using brindle::bench::free_ports;
using brindle::bench::until_all_listen;

// The file name of the daemon's per-service log relays.
constexpr const char* kRelayProgram = "brindle-log-relay";

struct Usage {
  double rss_mb = 0;        // resident set after the idle window
  double cpu_percent = 0;   // of one core over the idle window
};

struct Row {
  std::string name;
  std::optional<double> start_ms;
  std::optional<Usage> usage;
  std::string note;
};

int idle_seconds() {
  const char* v = std::getenv("BRINDLE_BENCH_IDLE_SECONDS");
  return v ? std::max(1, std::atoi(v)) : 60;
}

// Sums the usage of `pids` over the idle window.
Usage idle_usage(const std::vector<pid_t>& pids) {
  long long before = 0;
  for (auto pid : pids) before += cpu_and_rss(pid).value_or(std::pair{0LL, 0LL}).first;
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
  long long after = 0, rss = 0;
  for (auto pid : pids) {
    const auto now = cpu_and_rss(pid).value_or(std::pair{0LL, 0LL});
    after += now.first;
    rss += now.second;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(rss) / 1024.0, 100.0 * (after - before) / ticks / idle_seconds()};
}

// Installed, or (pm2) from bench/pm2's pinned packages.
std::optional<std::string> find_supervisor(const std::string& name) {
  if (auto installed = brindle::bench::find_program(name)) return installed;
  const auto local = fs::path(BRINDLE_SOURCE_DIR) / "bench/pm2/node_modules/.bin" / name;
  if (::access(local.c_str(), X_OK) == 0) return local.string();
  return std::nullopt;
}

Row bare(const std::vector<std::uint16_t>& ports) {
  std::vector<pid_t> children;
  const auto since = Clock::now();
  for (auto port : ports) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto arg = std::to_string(port);
      execl(BRINDLE_PORT_LISTENER, BRINDLE_PORT_LISTENER, arg.c_str(), nullptr);
      std::_Exit(127);
    }
    children.push_back(pid);
  }
  Row row{"bare fork/exec", until_all_listen(ports, since), std::nullopt, ""};
  for (auto pid : children) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return row;
}

Row daemon_row(const fs::path& dir, brindle::testing::HttpTestServer& archives, int count, double* relay_mb) {
  Row row{fmt::format("brindled ({} services)", count), std::nullopt, std::nullopt, ""};
  brindle::bench::DaemonRun run(dir, archives, count);
  if (!run.warm_up()) {
    row.note = "warm-up failed";
    return row;
  }
  const auto since = Clock::now();
  auto daemon = run.start("measured");
  if (!daemon) {
    row.note = "did not start";
    return row;
  }
  row.start_ms = until_all_listen(run.ports(), since);
  row.usage = idle_usage({daemon->pid()});
  const auto relays = brindle::bench::processes_of(kRelayProgram);
  if (relay_mb != nullptr && !relays.empty()) {
    double kb = 0;
    for (auto pid : relays) kb += static_cast<double>(cpu_and_rss(pid).value_or(std::pair{0LL, 0LL}).second);
    *relay_mb = kb / 1024.0;
    row.note = fmt::format("+ {} log relays, {:.1f} MB together", relays.size(), *relay_mb);
  }
  daemon->signal(SIGTERM);
  daemon->wait(120s);
  return row;
}

Row supervisord_row(const fs::path& dir, const std::vector<std::uint16_t>& ports) {
  Row row{"supervisord", std::nullopt, std::nullopt, ""};
  const auto program = find_supervisor("supervisord");
  if (!program) {
    row.note = "not installed (scripts/install-deps --bench)";
    return row;
  }
  std::string conf = fmt::format(
      "[supervisord]\nnodaemon=true\nlogfile={0}/supervisord.log\npidfile={0}/supervisord.pid\n"
      "[unix_http_server]\nfile={0}/supervisor.sock\n",
      dir.string());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    conf += fmt::format("[program:idle{}]\ncommand={} {}\nautostart=true\nautorestart=true\n"
                        "stdout_logfile={}/idle{}.out\nstderr_logfile={}/idle{}.err\n",
                        i, BRINDLE_PORT_LISTENER, ports[i], dir.string(), i, dir.string(), i);
  }
  brindle::testing::write_file(dir / "supervisord.conf", conf);
  const auto since = Clock::now();
  BackgroundProgram supervisord(*program, {"-n", "-c", (dir / "supervisord.conf").string()}, dir, "supervisord");
  row.start_ms = until_all_listen(ports, since);
  row.usage = idle_usage({supervisord.pid()});
  supervisord.signal(SIGTERM);
  supervisord.wait(60s);
  return row;
}

Row pm2_row(const fs::path& dir, const std::vector<std::uint16_t>& ports) {
  Row row{"pm2", std::nullopt, std::nullopt, ""};
  const auto program = find_supervisor("pm2");
  if (!program) {
    row.note = "not installed (scripts/install-deps --bench)";
    return row;
  }
  ::setenv("PM2_HOME", (dir / "pm2-home").c_str(), 1);
  nlohmann::json apps = nlohmann::json::array();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    apps.push_back({{"name", fmt::format("idle{}", i)},
                    {"script", BRINDLE_PORT_LISTENER},
                    {"args", std::to_string(ports[i])},
                    {"interpreter", "none"},
                    {"autorestart", true}});
  }
  brindle::testing::write_file(dir / "ecosystem.json", nlohmann::json{{"apps", apps}}.dump());
  const auto since = Clock::now();
  auto started = brindle::testing::run_program(*program, {"start", (dir / "ecosystem.json").string()});
  row.start_ms = until_all_listen(ports, since);
  const auto pid = std::atoi(brindle::testing::read_file(dir / "pm2-home" / "pm2.pid").c_str());
  if (started.exit_code != 0 || pid <= 0) {
    row.note = "pm2 did not start";
    return row;
  }
  row.usage = idle_usage({pid});
  brindle::testing::run_program(*program, {"kill"});
  return row;
}

std::string cell(const std::optional<double>& v, const char* fmt_spec) {
  return v ? fmt::format(fmt::runtime(fmt_spec), *v) : "-";
}

}  // namespace

int main() {
  brindle::bench::ScratchDir scratch;
  brindle::testing::HttpTestServer archives;
  const auto ports = free_ports(20);

  fs::create_directories(scratch.path() / "supervisord");
  fs::create_directories(scratch.path() / "pm2");

  double relay_mb = 0;
  std::vector<Row> rows;
  rows.push_back(bare(ports));
  rows.push_back(daemon_row(scratch.path() / "d20", archives, 20, &relay_mb));
  rows.push_back(supervisord_row(scratch.path() / "supervisord", ports));
  rows.push_back(pm2_row(scratch.path() / "pm2", ports));
  rows.push_back(daemon_row(scratch.path() / "d100", archives, 100, nullptr));

  fmt::print("Supervisor footprint, idle window {} s\n", idle_seconds());
  fmt::print("{:<24} {:>14} {:>10} {:>12}  {}\n", "supervisor", "all listen ms", "RSS MB", "idle CPU %", "");
  for (const auto& r : rows) {
    fmt::print("{:<24} {:>14} {:>10} {:>12}  {}\n", r.name, cell(r.start_ms, "{:.0f}"),
               cell(r.usage ? std::optional(r.usage->rss_mb) : std::nullopt, "{:.1f}"),
               cell(r.usage ? std::optional(r.usage->cpu_percent) : std::nullopt, "{:.3f}"), r.note);
  }
  auto ratio = [&](std::size_t a, std::size_t b) -> std::optional<double> {
    if (!rows[a].usage || !rows[b].usage || rows[b].usage->rss_mb <= 0) return std::nullopt;
    return rows[a].usage->rss_mb / rows[b].usage->rss_mb;
  };
  fmt::print("RSS brindled / supervisord: {} (goal <= 0.33)\n", cell(ratio(1, 2), "{:.2f}"));
  fmt::print("RSS brindled / pm2:         {} (goal <= 0.20)\n", cell(ratio(1, 3), "{:.2f}"));
  if (rows[0].start_ms && rows[1].start_ms) {
    fmt::print("start brindled / bare:      {:.2f} (goal <= 1.2)\n", *rows[1].start_ms / *rows[0].start_ms);
  }
  fmt::print("idle CPU with 100 services: {} % (goal < 0.1)\n",
             cell(rows[4].usage ? std::optional(rows[4].usage->cpu_percent) : std::nullopt, "{:.3f}"));
  return 0;
}
