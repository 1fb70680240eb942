/*
 * Supports benchmarks that load a server on loopback: it divides cores between servers and load
 * generator, finds and probes ports, and runs outside programs. take_cpu_plan turns --cpus into
 * two core lists; pin_to applies one to the calling thread, and run_wrk passes the other to
 * taskset through WrkRun::cpus. run_wrk builds a shell command, has run_command collect its output
 * and picks the figures out with regular expressions, so it depends on the wording of wrk's
 * report.
 */
#include "support/loopback.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <regex>

#include <fmt/format.h>

namespace brindle::bench {
namespace {

// Brings wrk's units to milliseconds: 850 us becomes 0.85 and 1.2 s becomes 1200.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;  // "ms"
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // Counting upwards leaves the list sorted, which the binary searches in take_cpu_plan rely on.
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

std::optional<int> parse_cpu(std::string_view text) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "", "2x" and "-1" are refused. The upper bound keeps later
  // CPU_SET calls inside the set.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value >= CPU_SETSIZE) return std::nullopt;
  return value;
}

// "2,3", "0-3,6": the cores in ascending order, each once.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text) {
  std::vector<int> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto dash = item.find('-');
    const auto first = parse_cpu(item.substr(0, dash));
    // An item without a dash is a range of one: "6" gives first = last = 6. A reversed range such
    // as "3-0" is refused below.
    const auto last = dash == std::string_view::npos ? first : parse_cpu(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) out.push_back(cpu);
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, hence the sort first: "2-4,3" expands to 2,3,4,3,
  // sorts to 2,3,3,4 and ends as 2,3,4.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// An empty result means either no --cpus or a bad one; only `error` tells them apart, so the
// caller should pass it in empty.
std::optional<CpuPlan> take_cpu_plan(std::vector<std::string>& args, std::string& error) {
  const auto at = std::find(args.begin(), args.end(), "--cpus");
  if (at == args.end()) return std::nullopt;
  if (at + 1 == args.end()) {
    error = "--cpus needs a list of cores, such as 2,3";
    return std::nullopt;
  }
  const std::string text = *(at + 1);
  // The list was copied first because erase invalidates `at`. Both arguments are gone even when
  // the list proves malformed.
  args.erase(at, at + 2);
  const auto servers = parse_cpu_list(text);
  if (!servers) {
    error = fmt::format("--cpus {}: not a list of cores, such as 2,3 or 0-3", text);
    return std::nullopt;
  }
  const std::vector<int> allowed = allowed_cpus();
  CpuPlan plan;
  plan.servers = *servers;
  for (int cpu : plan.servers) {
    if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) {
      error = fmt::format("--cpus {}: core {} is not one this process may run on ({})", text, cpu, cpu_list(allowed));
      return std::nullopt;
    }
  }
  // With cores 0 to 3 allowed and "2,3" given, the load generator gets 0 and 1.
  for (int cpu : allowed) {
    if (!std::binary_search(plan.servers.begin(), plan.servers.end(), cpu)) plan.load.push_back(cpu);
  }
  return plan;
}

bool pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  // The kernel refuses a mask with no usable core, so an empty list returns false.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) {
    if (!out.empty()) out += ',';
    out += std::to_string(cpu);
  }
  return out;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::string run_command(const std::string& command) {
  std::string out;
  // popen hands the text to the shell, so quoting and redirections work. Only stdout is captured,
  // and the exit status is not reported.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

std::optional<std::string> find_program(const std::string& name) {
  // PATH is not consulted; the first directory in this order that has the program wins.
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 makes the system pick a free port, which getsockname then reads back into
  // `addr`.
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

WrkFigures run_wrk(const std::string& wrk, std::uint16_t port, const WrkRun& run) {
  const std::string extra = run.header.empty() ? "" : fmt::format(" -H '{}'", run.header);
  // For cores 0 and 1 the command starts with "taskset -c 0,1 "; without cores wrk is run
  // directly.
  const std::string pinned = run.cpus.empty() ? "" : fmt::format("taskset -c {} ", cpu_list(run.cpus));
  const std::string out =
      run_command(fmt::format("{}{} -t{} -c{} -d{}{} --latency http://127.0.0.1:{}{} 2>&1", pinned, wrk, run.threads,
                              run.connections, run.duration, extra, port, run.target));
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_second = std::stod(m[1]);
  // This line is in the latency distribution, which wrk prints because of --latency. Unmatched
  // figures stay 0.
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  // Judged by the absence of complaints, so output from a wrk that never ran also counts as ok;
  // read it together with requests_per_second.
  f.all_ok = (run.non_2xx_expected || out.find("Non-2xx") == std::string::npos) &&
             out.find("Socket errors") == std::string::npos;
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)(B|KB|MB|GB))"))) {
    // Factors to megabytes: 512 KB becomes 0.5 and 1.5 GB becomes 1536.
    const double scale = m[2] == "GB" ? 1024 : m[2] == "MB" ? 1 : m[2] == "KB" ? 1.0 / 1024 : 1.0 / (1024 * 1024);
    f.megabytes_per_second = std::stod(m[1]) * scale;
  }
  if (f.requests_per_second == 0) fmt::print("wrk said:\n{}\n", out);
  return f;
}

}  // namespace brindle::bench
