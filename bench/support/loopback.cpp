#include "support/loopback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <fmt/format.h>

namespace brindle::bench {
namespace {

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

}  // namespace

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  const std::string out = run_command(fmt::format("{} -t{} -c{} -d{}{} --latency http://127.0.0.1:{}{} 2>&1", wrk,
                                                  run.threads, run.connections, run.duration, extra, port, run.target));
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_second = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  f.all_ok = (run.non_2xx_expected || out.find("Non-2xx") == std::string::npos) &&
             out.find("Socket errors") == std::string::npos;
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)(B|KB|MB|GB))"))) {
    const double scale = m[2] == "GB" ? 1024 : m[2] == "MB" ? 1 : m[2] == "KB" ? 1.0 / 1024 : 1.0 / (1024 * 1024);
    f.megabytes_per_second = std::stod(m[1]) * scale;
  }
  if (f.requests_per_second == 0) fmt::print("wrk said:\n{}\n", out);
  return f;
}

}  // namespace brindle::bench
