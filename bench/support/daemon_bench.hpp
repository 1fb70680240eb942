#pragma once
// What the engine daemon's benchmarks share: loopback ports, waiting until
// services listen, a process's CPU time and RSS, and a daemon over scratch
// directories running N idle services from a loopback archive.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/background_program.hpp"
#include "support/http_test_server.hpp"

namespace brindle::bench {

std::vector<std::uint16_t> free_ports(int n);
// Milliseconds from `since` until every port accepts; nullopt after 120 s.
std::optional<double> until_all_listen(const std::vector<std::uint16_t>& ports,
                                       std::chrono::steady_clock::time_point since);
// utime + stime in clock ticks and VmRSS in kB; nullopt once it is gone.
std::optional<std::pair<long long, long long>> cpu_and_rss(pid_t pid);
// The resident set as /proc/PID/smaps_rollup counts it, in kB: all of it,
// the proportional share (shared pages divided among their users) and the
// private dirty pages (what the process alone costs and cannot drop).
struct ResidentMemory {
  long long rss_kb = 0;
  long long pss_kb = 0;
  long long private_dirty_kb = 0;
};
std::optional<ResidentMemory> resident_memory(pid_t pid);
// Processes whose executable lies below `dir` (or has the file name `dir`
// when it is a bare name).
std::vector<pid_t> processes_of(const std::filesystem::path& dir);
pid_t process_group_of(pid_t pid);

// N idle services "idle0" … under brindled, over `dir`/data and `dir`/cache.
class DaemonRun {
 public:
  // `archive_delay`: how long the archive server waits before each answer.
  DaemonRun(std::filesystem::path dir, testing::HttpTestServer& archives, int count,
            std::chrono::milliseconds archive_delay = std::chrono::milliseconds(0));

  // A new daemon on the directories, once it listens; null when it did not.
  std::unique_ptr<testing::BackgroundProgram> start(const std::string& name);
  bool post_manifest() const;
  // Posts the manifest, waits until every service listens, stops the daemon:
  // the next start finds the archive in the cache.
  bool warm_up();

  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::uint16_t api_port() const { return api_port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::uint16_t> ports_;
  std::string manifest_;
  std::uint16_t api_port_ = 0;
};

}  // namespace brindle::bench
