#pragma once
// What the benchmarks that load a server share: programs to compare against,
// loopback ports, the cores the servers and the load generator run on, and
// one wrk run read into figures.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle::bench {

// The path of an installed program (wrk, nginx, supervisord …), if any.
std::optional<std::string> find_program(const std::string& name);
// What a shell command printed on stdout.
std::string run_command(const std::string& command);
// A loopback port that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port);

// The cores of a benchmark that compares servers: those given by --cpus
// ("2,3", "0-3") for the servers, which both are pinned to, and the others
// of the process's affinity mask for the load generator. Without --cpus,
// nothing is pinned.
struct CpuPlan {
  std::vector<int> servers;
  std::vector<int> load;
  bool pinned() const { return !servers.empty(); }
};
// Reads --cpus from the arguments (and removes it); nothing when it is
// absent, an error text when the list is malformed or names a core the
// process may not use.
std::optional<CpuPlan> take_cpu_plan(std::vector<std::string>& args, std::string& error);
// Pins the calling thread, and the threads and children it starts later.
bool pin_to(const std::vector<int>& cpus);
// "2,3"; "" for none.
std::string cpu_list(const std::vector<int>& cpus);
// The 1, 5 and 15 minute load averages as /proc/loadavg has them.
std::string load_average();

struct WrkRun {
  std::string target;
  std::string header;  // one extra request header, or empty
  std::string duration = "10s";
  int threads = 2;
  int connections = 32;
  // A status outside 2xx is expected (a 304 from If-None-Match).
  bool non_2xx_expected = false;
  // The cores wrk runs on; empty: wherever the system puts it.
  std::vector<int> cpus;
};

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  double megabytes_per_second = 0;
  bool all_ok = true;
};

// Runs wrk with latency figures against 127.0.0.1:port; prints what wrk
// said when it measured nothing.
WrkFigures run_wrk(const std::string& wrk, std::uint16_t port, const WrkRun& run);

}  // namespace brindle::bench
