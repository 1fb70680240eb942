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
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brindle::testing::BackgroundProgram;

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

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::uint16_t> free_ports(int n) {
  std::vector<std::uint16_t> ports;
  while (static_cast<int>(ports.size()) < n) {
    const auto p = free_port();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Milliseconds from `since` until every port accepts; nullopt after 120 s.
std::optional<double> until_all_listen(const std::vector<std::uint16_t>& ports, Clock::time_point since) {
  std::size_t ready = 0;
  while (ready < ports.size()) {
    if (Clock::now() - since > 120s) return std::nullopt;
    if (accepts(ports[ready])) {
      ++ready;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime in clock ticks, and VmRSS in kB, of one process.
std::optional<std::pair<long long, long long>> cpu_and_rss(pid_t pid) {
  const auto stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) {
      stime = std::stoll(f);
      break;
    }
  }
  long long rss = 0;
  std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stoll(line.substr(6));
  }
  return std::pair{utime + stime, rss};
}

// The processes whose executable's file name is `name` (the daemon's relays).
std::vector<pid_t> processes_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.filename() == name) found.push_back(pid);
  }
  return found;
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

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    const auto p = fmt::format("{}/{}", dir, name);
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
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
      execl(BRINDLE_IDLE_SERVICE_PATH, BRINDLE_IDLE_SERVICE_PATH, arg.c_str(), nullptr);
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

class DaemonRun {
 public:
  DaemonRun(const fs::path& dir, brindle::testing::HttpTestServer& archives, int count)
      : dir_(dir), ports_(free_ports(count)) {
    archives.set("/idle.tar.gz",
                 brindle::testing::HttpReply::text(
                     200, brindle::testing::build_archive(brindle::testing::Container::TarGz,
                                                          {brindle::testing::file("bin/server",
                                                                                  slurp(BRINDLE_IDLE_SERVICE_PATH),
                                                                                  0755)})));
    nlohmann::json services = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
      services[fmt::format("idle{}", i)] = {
          {"label", fmt::format("Idle {}", i)},
          {"type", "binary"},
          {"source", archives.url("/idle.tar.gz")},
          {"binary", "bin/server"},
          {"port", ports_[i]},
          {"args", {std::to_string(ports_[i])}},
          {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}};
    }
    manifest_ = nlohmann::json{{"version", "1"}, {"services", services}}.dump();
  }

  // Posts the manifest and waits until every service listens, so that the
  // measured start finds the archive in the cache; then stops the daemon.
  bool warm_up() {
    auto daemon = start("warm");
    if (!daemon) return false;
    brindle::testing::HttpAsk post{"POST", {"Content-Type: application/json"}, manifest_};
    const auto posted = brindle::testing::http_request(brindle::testing::loopback_url(api_port_, "/api/manifest"), post);
    const bool ok = posted.status / 100 == 2 && until_all_listen(ports_, Clock::now());
    daemon->signal(SIGTERM);
    daemon->wait(60s);
    return ok;
  }

  std::unique_ptr<BackgroundProgram> start(std::string_view name) {
    auto daemon = std::make_unique<BackgroundProgram>(
        BRINDLED_PATH,
        std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir_ / "data").string(),
                                 "--cache-dir", (dir_ / "cache").string()},
        dir_, name);
    auto address = daemon->wait_for_line("listening 127.0.0.1:", 30s);
    if (!address) return nullptr;
    api_port_ = static_cast<std::uint16_t>(std::stoi(*address));
    return daemon;
  }

  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  fs::path dir_;
  std::vector<std::uint16_t> ports_;
  std::string manifest_;
  std::uint16_t api_port_ = 0;
};

Row daemon_row(const fs::path& dir, brindle::testing::HttpTestServer& archives, int count, double* relay_mb) {
  Row row{fmt::format("brindled ({} services)", count), std::nullopt, std::nullopt, ""};
  DaemonRun run(dir, archives, count);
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
  const auto relays = processes_named("brindle-log-relay");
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
  const auto program = find_program("supervisord");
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
                        i, BRINDLE_IDLE_SERVICE_PATH, ports[i], dir.string(), i, dir.string(), i);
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
  const auto program = find_program("pm2");
  if (!program) {
    row.note = "not installed (scripts/install-deps --bench)";
    return row;
  }
  ::setenv("PM2_HOME", (dir / "pm2-home").c_str(), 1);
  nlohmann::json apps = nlohmann::json::array();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    apps.push_back({{"name", fmt::format("idle{}", i)},
                    {"script", BRINDLE_IDLE_SERVICE_PATH},
                    {"args", std::to_string(ports[i])},
                    {"interpreter", "none"},
                    {"autorestart", true}});
  }
  brindle::testing::write_file(dir / "ecosystem.json", nlohmann::json{{"apps", apps}}.dump());
  const auto since = Clock::now();
  auto started = brindle::testing::run_program(*program, {"start", (dir / "ecosystem.json").string()});
  row.start_ms = until_all_listen(ports, since);
  const auto pid = std::atoi(slurp(dir / "pm2-home" / "pm2.pid").c_str());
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

  fs::create_directories(scratch.path() / "d20");
  fs::create_directories(scratch.path() / "d100");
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
