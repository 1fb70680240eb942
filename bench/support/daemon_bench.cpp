/*
 * Runs the engine daemon over a scratch directory and measures processes through /proc. A
 * DaemonRun fixes its ports and manifest text when built; start launches a daemon and records its
 * API port, which post_manifest then uses, so start comes first. warm_up chains these steps once
 * to fill the cache. The /proc readers treat a process that has gone as a normal outcome, since it
 * can end between two reads.
 */
#include "support/daemon_bench.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"

namespace brindle::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which stat_fields turns into an empty list.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields after the command name of /proc/PID/stat, field 3 first.
std::vector<std::string> stat_fields(pid_t pid) {
  const auto stat = slurp(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
  // ends it. From "42 (a) b) S 1 42" the fields are "S", "1", "42".
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::vector<std::uint16_t> free_ports(int n) {
  std::vector<std::uint16_t> ports;
  while (static_cast<int>(ports.size()) < n) {
    const auto p = free_port();
    // free_port releases its port before returning, so the system may hand out the same one again;
    // a repeat is dropped and another is drawn.
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

std::optional<double> until_all_listen(const std::vector<std::uint16_t>& ports,
                                       std::chrono::steady_clock::time_point since) {
  // Ports before index `ready` have accepted once and are not probed again. The loop waits on one
  // port at a time, in list order, so the time returned is when the last of them was seen to
  // accept.
  std::size_t ready = 0;
  while (ready < ports.size()) {
    if (std::chrono::steady_clock::now() - since > 120s) return std::nullopt;
    if (accepts(ports[ready])) {
      ++ready;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::optional<std::pair<long long, long long>> cpu_and_rss(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Index 0 is field 3 of the stat line, so fields 14 and 15, utime and stime, are at 11 and 12,
  // and 13 entries are needed.
  if (fields.size() < 13) return std::nullopt;
  const long long ticks = std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
  long long rss = 0;
  std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks after the colon and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    // Without such a line rss stays 0.
    if (line.starts_with("VmRSS:")) rss = std::stoll(line.substr(6));
  }
  return std::pair{ticks, rss};
}

std::optional<ResidentMemory> resident_memory(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!rollup) return std::nullopt;
  ResidentMemory memory;
  bool any = false;
  for (std::string line; std::getline(rollup, line);) {
    // The colon in each name keeps "Pss:" from matching longer names such as "Pss_Anon:". `any`
    // records that at least one figure was read, so a file without them does not pass for zero
    // memory.
    auto field = [&](std::string_view name, long long& into) {
      if (!line.starts_with(name)) return;
      into = std::stoll(line.substr(name.size()));
      any = true;
    };
    field("Rss:", memory.rss_kb);
    field("Pss:", memory.pss_kb);
    field("Private_Dirty:", memory.private_dirty_kb);
  }
  if (!any) return std::nullopt;
  return memory;
}

pid_t process_group_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Index 2 is field 5 of the stat line, the process group; -1 means it could not be read.
  return fields.size() > 2 ? static_cast<pid_t>(std::stol(fields[2])) : -1;
}

std::vector<pid_t> processes_of(const fs::path& dir) {
  const bool bare_name = !dir.has_parent_path();
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // atoi gives 0 for entries such as "self" or "meminfo", which are not processes.
    const auto pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const auto fields = stat_fields(pid);
    // No fields means the process ended after the listing; "Z" is a zombie, which no longer runs
    // anything.
    if (fields.empty() || fields[0] == "Z") continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec) continue;
    // The added slash keeps /tmp/run1 from matching an executable under /tmp/run10.
    const bool match = bare_name ? exe.filename() == dir : exe.string().starts_with(dir.string() + "/");
    if (match) found.push_back(pid);
  }
  return found;
}

// The services share one archive and differ in name, label and port. The port goes in twice: as
// `port` for the engine and as the argument the program listens on.
DaemonRun::DaemonRun(fs::path dir, testing::HttpTestServer& archives, int count,
                     std::chrono::milliseconds archive_delay)
    : dir_(std::move(dir)), ports_(free_ports(count)) {
  fs::create_directories(dir_);
  auto reply = testing::HttpReply::text(
      200, testing::build_archive(testing::Container::TarGz,
                                  {testing::file("bin/server", slurp(BRINDLE_PORT_LISTENER), 0755)}));
  reply.head_delay = archive_delay;
  // The directory's name is in the URL path, so runs with differently named directories can share
  // one archive server.
  const std::string target = fmt::format("/idle-{}.tar.gz", dir_.filename().string());
  archives.set(target, reply);
  nlohmann::json services = nlohmann::json::object();
  for (int i = 0; i < count; ++i) {
    services[fmt::format("idle{}", i)] = {{"label", fmt::format("Idle {}", i)},
                                          {"type", "binary"},
                                          {"source", archives.url(target)},
                                          {"binary", "bin/server"},
                                          {"port", ports_[i]},
                                          {"args", {std::to_string(ports_[i])}},
                                          {"health_check", {{"method", "tcp"}, {"interval", "10s"}}}};
  }
  manifest_ = nlohmann::json{{"version", "1"}, {"services", services}}.dump();
}

std::unique_ptr<testing::BackgroundProgram> DaemonRun::start(const std::string& name) {
  auto daemon = std::make_unique<testing::BackgroundProgram>(
      BRINDLED_PATH,
      std::vector<std::string>{"run", "--api-enabled", "--api-port", "0", "--data-dir", (dir_ / "data").string(),
                               "--cache-dir", (dir_ / "cache").string()},
      dir_, name);
  // Port 0 lets the system choose, so the real port is known only from this line.
  auto address = daemon->wait_for_line("listening 127.0.0.1:", 30s);
  if (!address) return nullptr;
  api_port_ = static_cast<std::uint16_t>(std::stoi(*address));
  return daemon;
}

bool DaemonRun::post_manifest() const {
  testing::HttpAsk post{"POST", {"Content-Type: application/json"}, manifest_};
  return testing::http_request(testing::loopback_url(api_port_, "/api/manifest"), post).status / 100 == 2;
}

bool DaemonRun::warm_up() {
  auto daemon = start("warm");
  if (!daemon) return false;
  // The wait starts only if the post succeeded, and its clock is read after the post. On failure
  // the daemon is still told to stop below.
  const bool ok = post_manifest() && until_all_listen(ports_, std::chrono::steady_clock::now());
  daemon->signal(SIGTERM);
  daemon->wait(60s);
  return ok;
}

}  // namespace brindle::bench
