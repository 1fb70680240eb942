// The engine daemon's own footprint beside two other supervisors: 20
// identical idle services (archive already in the daemon's cache) under the
// daemon, under supervisord and under pm2; each supervisor's own memory (RSS,
// PSS and private dirty from smaps_rollup) and CPU over an idle window, and
// the time until all 20 listen, beside 20 bare fork/exec of the same binary.
// Then the same 20 under a daemon started over an empty cache, measured once
// it has downloaded and unpacked every archive itself (what a user's daemon
// idles with after a manifest brought new archives), and 100 services under
// the daemon, the same figures. The ratios to the
// two peers come from this one run; the load average is taken at the end of
// each window (the figures mean little on a busy machine).
// The services are stable when the window opens: each supervisor has had
// the settling time after the last port listened (the first health checks
// and verifications after a start are behind it).
// supervisord and pm2 come from scripts/install-deps --bench; a supervisor
// that is not installed gets an empty row.
//   BRINDLE_BENCH_IDLE_SECONDS    the idle window (60)
//   BRINDLE_BENCH_SETTLE_SECONDS  the settling time before it (20)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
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
// The helper that downloads and unpacks archives for it.
constexpr const char* kFetchProgram = "brindle-fetch";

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

int seconds_from(const char* variable, int fallback, int least) {
  const char* v = std::getenv(variable);
  return v ? std::max(least, std::atoi(v)) : fallback;
}

int idle_seconds() { return seconds_from("BRINDLE_BENCH_IDLE_SECONDS", 60, 1); }
int settle_seconds() { return seconds_from("BRINDLE_BENCH_SETTLE_SECONDS", 20, 0); }

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The usage of `pid` over the idle window, after the settling time.
Usage idle_usage(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds()));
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

// Whether the process maps either library a download once brought in.
std::string mapped_download_libraries(pid_t pid) {
  const std::string maps = brindle::testing::read_file(fmt::format("/proc/{}/maps", pid));
  std::string found;
  for (const char* name : {"libcurl", "libarchive"}) {
    if (maps.find(name) != std::string::npos) found += fmt::format("{}{}", found.empty() ? "" : " and ", name);
  }
  return found.empty() ? "maps neither libcurl nor libarchive" : "maps " + found;
}

// This run's processes of `program`: those whose command line names a path
// below the run's directory (its logs, its cache), not another run's on the
// same machine.
std::vector<pid_t> processes_of_run(const char* program, const fs::path& dir) {
  std::vector<pid_t> found;
  for (auto pid : brindle::bench::processes_of(program)) {
    if (brindle::testing::read_file(fmt::format("/proc/{}/cmdline", pid)).find(dir.string() + "/") != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// The relays' RSS, and the whole supervision's PSS: the daemon, its log
// relays and any fetch helper still alive.
std::string supervision_note(pid_t daemon, const fs::path& dir, const Usage& usage, double* relay_mb) {
  const auto relays = processes_of_run(kRelayProgram, dir);
  const auto helpers = processes_of_run(kFetchProgram, dir);
  double rss_kb = 0;
  double pss_kb = usage.pss_mb * 1024.0;
  for (auto pid : relays) rss_kb += static_cast<double>(cpu_and_rss(pid).value_or(std::pair{0LL, 0LL}).second);
  for (const auto& group : {relays, helpers}) {
    for (auto pid : group) {
      pss_kb += static_cast<double>(brindle::bench::resident_memory(pid).value_or(brindle::bench::ResidentMemory{}).pss_kb);
    }
  }
  if (relay_mb != nullptr) *relay_mb = rss_kb / 1024.0;
  return fmt::format("+ {} log relays, {:.1f} MB RSS together; {} fetch helpers alive; whole PSS {:.1f} MB; {}",
                     relays.size(), rss_kb / 1024.0, helpers.size(), pss_kb / 1024.0,
                     mapped_download_libraries(daemon));
}

// `downloaded`: the measured daemon starts over an empty cache and downloads
// and unpacks every archive itself; otherwise a first daemon did that, and a
// second one over the warm cache is measured.
Row daemon_row(const fs::path& dir, brindle::testing::HttpTestServer& archives, int count, double* relay_mb,
               bool downloaded = false) {
  Row row{fmt::format("brindled ({} services{})", count, downloaded ? ", downloaded" : ""), std::nullopt,
          std::nullopt, ""};
  brindle::bench::DaemonRun run(dir, archives, count);
  if (!downloaded && !run.warm_up()) {
    row.note = "warm-up failed";
    return row;
  }
  const auto since = Clock::now();
  auto daemon = run.start("measured");
  if (!daemon) {
    row.note = "did not start";
    return row;
  }
  if (downloaded && !run.post_manifest()) {
    row.note = "manifest refused";
    return row;
  }
  row.start_ms = until_all_listen(run.ports(), since);
  row.usage = idle_usage(daemon->pid());
  row.note = supervision_note(daemon->pid(), dir, *row.usage, relay_mb);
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

// The fetch helper's own peak RSS over one download and unpacking of the
// services' archive (the helper beside this program, as the daemon's is
// beside it); nothing when it is not there or fails.
std::optional<double> helper_peak_mb(const fs::path& dir, brindle::testing::HttpTestServer& archives) {
  std::error_code ec;
  const fs::path helper = fs::read_symlink("/proc/self/exe", ec).parent_path() / kFetchProgram;
  if (ec || ::access(helper.c_str(), X_OK) != 0) return std::nullopt;
  archives.set("/peak.tar.gz",
               brindle::testing::HttpReply::text(
                   200, brindle::testing::build_archive(
                            brindle::testing::Container::TarGz,
                            {brindle::testing::file("bin/server", brindle::testing::read_file(BRINDLE_PORT_LISTENER), 0755)})));
  fs::create_directories(dir);
  const std::string url = archives.url("/peak.tar.gz");
  const std::string archive = (dir / "peak.tar.gz").string();
  const std::string tree = (dir / "extracted").string();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    // The report pipe at 3, the one descriptor the helper keeps.
    if (ends[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(ends[1], 3);
    }
    execl(helper.c_str(), helper.c_str(), "unpack", url.c_str(), archive.c_str(), "peak.tar.gz", tree.c_str(), "30000",
          nullptr);
    std::_Exit(127);
  }
  ::close(ends[1]);
  std::string reports;
  char buf[4096];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      reports.find("done ") == std::string::npos || !fs::exists(dir / "extracted" / "bin" / "server")) {
    return std::nullopt;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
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
  rows.push_back(daemon_row(scratch.path() / "d20-downloaded", archives, 20, nullptr, true));
  const Row& ours = rows[1];
  const Row& hundred = rows[4];
  const Row& downloaded = rows[5];

  fmt::print("Supervisor footprint, idle window {} s after {} s to settle, {} cores\n", idle_seconds(), settle_seconds(),
             std::thread::hardware_concurrency());
  fmt::print("{:<32} {:>14} {:>8} {:>8} {:>13} {:>11} {:>6}  {}\n", "supervisor", "all listen ms", "RSS MB", "PSS MB",
             "priv dirty MB", "idle CPU %", "load", "");
  for (const auto& r : rows) {
    fmt::print("{:<32} {:>14} {:>8} {:>8} {:>13} {:>11} {:>6}  {}\n", r.name, cell(r.start_ms, "{:.0f}"),
               cell(figure(r, &Usage::rss_mb), "{:.1f}"), cell(figure(r, &Usage::pss_mb), "{:.1f}"),
               cell(figure(r, &Usage::private_dirty_mb), "{:.1f}"), cell(figure(r, &Usage::cpu_percent), "{:.3f}"),
               cell(figure(r, &Usage::load), "{:.2f}"), r.note);
  }
  fmt::print("brindle-fetch peak RSS, one download and unpacking: {} MB\n",
             cell(helper_peak_mb(scratch.path() / "peak", archives), "{:.1f}"));
  print_ratios(ours, rows[2]);
  print_ratios(ours, rows[3]);
  print_ratios(downloaded, rows[2]);
  fmt::print("RSS with 20 services:       {} MB (goal <= 12, and <= 0.40 of supervisord's: {})\n",
             cell(figure(ours, &Usage::rss_mb), "{:.1f}"), cell(ratio(ours, rows[2], &Usage::rss_mb), "{:.2f}"));
  fmt::print("RSS with 20 services after downloading every archive: {} MB (goal <= 12)\n",
             cell(figure(downloaded, &Usage::rss_mb), "{:.1f}"));
  if (rows[0].start_ms && ours.start_ms) {
    fmt::print("start brindled / bare:      {:.2f} (goal <= 1.2)\n", *ours.start_ms / *rows[0].start_ms);
  }
  fmt::print("idle CPU with 100 services: {} % of a core (goal < 0.10)\n",
             cell(figure(hundred, &Usage::cpu_percent), "{:.3f}"));
  return 0;
}
