#pragma once
// What the benchmarks that load a server share: programs to compare against,
// loopback ports, and one wrk run read into figures.
#include <cstdint>
#include <optional>
#include <string>

namespace brindle::bench {

// The path of an installed program (wrk, nginx, supervisord …), if any.
std::optional<std::string> find_program(const std::string& name);
// What a shell command printed on stdout.
std::string run_command(const std::string& command);
// A loopback port that was free a moment ago.
std::uint16_t free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port);

struct WrkRun {
  std::string target;
  std::string header;  // one extra request header, or empty
  std::string duration = "10s";
  int threads = 2;
  int connections = 32;
  // A status outside 2xx is expected (a 304 from If-None-Match).
  bool non_2xx_expected = false;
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
