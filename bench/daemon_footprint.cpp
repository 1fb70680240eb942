// The engine daemon's own footprint beside two other supervisors: 20
// identical idle services (archive already in the daemon's cache) under the
// daemon, under supervisord and under pm2; each supervisor's own memory (RSS,
// PSS and private dirty from smaps_rollup) and CPU over an idle window, and
// the time until all 20 listen, beside 20 bare fork/exec of the same binary.
// Then 100 services under the daemon, the same figures. The ratios to the
// two peers come from this one run; the load average is taken at the end of
// each window (the figures mean little on a busy machine).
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
  // After the idle window, from smaps_rollup.
  double rss_mb = 0;
  double pss_mb = 0;
  double private_dirty_mb = 0;
  double cpu_percent = 0;  // of one core over the idle window
  double load = 0;         // the one-minute load average at its end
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

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The usage of `pid` over the idle window.
Usage idle_usage(pid_t pid) {
  const long long before = cpu_and_rss(pid).value_or(std::pair{0LL, 0LL}).first;
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
  const long long after = cpu_and_rss(pid).value_or(std::pair{0LL, 0LL}).first;
  const auto memory = brindle::bench::resident_memory(pid).value_or(brindle::bench::ResidentMemory{});
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Usage usage;
  usage.rss_mb = static_cast<double>(memory.rss_kb) / 1024.0;
  usage.pss_mb = static_cast<double>(memory.pss_kb) / 1024.0;
  usage.private_dirty_mb = static_cast<double>(memory.private_dirty_kb) / 1024.0;
  usage.cpu_percent = 100.0 * static_cast<double>(after - before) / ticks / idle_seconds();
  usage.load = load_average();
  return usage;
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
  row.usage = idle_usage(daemon->pid());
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
  row.usage = idle_usage(supervisord.pid());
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
  row.usage = idle_usage(pid);
  brindle::testing::run_program(*program, {"kill"});
  return row;
}

std::string cell(const std::optional<double>& v, const char* fmt_spec) {
  return v ? fmt::format(fmt::runtime(fmt_spec), *v) : "-";
}

std::optional<double> figure(const Row& row, double Usage::*field) {
  if (!row.usage) return std::nullopt;
  return (*row.usage).*field;
}

std::optional<double> ratio(const Row& a, const Row& b, double Usage::*field) {
  const auto x = figure(a, field);
  const auto y = figure(b, field);
  if (!x || !y || *y <= 0) return std::nullopt;
  return *x / *y;
}

void print_ratios(const Row& ours, const Row& peer) {
  fmt::print("{} / {}: RSS {}, PSS {}, private dirty {}, idle CPU {}\n", ours.name, peer.name,
             cell(ratio(ours, peer, &Usage::rss_mb), "{:.2f}"), cell(ratio(ours, peer, &Usage::pss_mb), "{:.2f}"),
             cell(ratio(ours, peer, &Usage::private_dirty_mb), "{:.2f}"),
             cell(ratio(ours, peer, &Usage::cpu_percent), "{:.2f}"));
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
  const Row& ours = rows[1];
  const Row& hundred = rows[4];

  fmt::print("Supervisor footprint, idle window {} s, {} cores\n", idle_seconds(), std::thread::hardware_concurrency());
  fmt::print("{:<24} {:>14} {:>8} {:>8} {:>13} {:>11} {:>6}  {}\n", "supervisor", "all listen ms", "RSS MB", "PSS MB",
             "priv dirty MB", "idle CPU %", "load", "");
  for (const auto& r : rows) {
    fmt::print("{:<24} {:>14} {:>8} {:>8} {:>13} {:>11} {:>6}  {}\n", r.name, cell(r.start_ms, "{:.0f}"),
               cell(figure(r, &Usage::rss_mb), "{:.1f}"), cell(figure(r, &Usage::pss_mb), "{:.1f}"),
               cell(figure(r, &Usage::private_dirty_mb), "{:.1f}"), cell(figure(r, &Usage::cpu_percent), "{:.3f}"),
               cell(figure(r, &Usage::load), "{:.2f}"), r.note);
  }
  print_ratios(ours, rows[2]);
  print_ratios(ours, rows[3]);
  fmt::print("RSS with 20 services:       {} MB (goal <= 12, and <= 0.40 of supervisord's: {})\n",
             cell(figure(ours, &Usage::rss_mb), "{:.1f}"), cell(ratio(ours, rows[2], &Usage::rss_mb), "{:.2f}"));
  if (rows[0].start_ms && ours.start_ms) {
    fmt::print("start brindled / bare:      {:.2f} (goal <= 1.2)\n", *ours.start_ms / *rows[0].start_ms);
  }
  fmt::print("idle CPU with 100 services: {} % of a core (goal < 0.10)\n",
             cell(figure(hundred, &Usage::cpu_percent), "{:.3f}"));
  return 0;
}
