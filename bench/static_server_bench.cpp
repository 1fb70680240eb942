// Requests per second and p99 latency of a static site's server for one
// 10 KB file over keep-alive connections, measured with wrk beside nginx
// serving the same directory on another loopback port in the same run.
// Needs wrk and nginx (scripts/install-deps --bench); skips without them.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "reconciler/static_site/server.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle;
using namespace std::chrono_literals;

constexpr int kThreads = 2;       // wrk threads, runtime workers, nginx workers
constexpr int kConnections = 32;  // keep-alive connections of wrk
constexpr const char* kDuration = "5s";

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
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

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool wait_accepting(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

struct Figures {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool all_ok = true;
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;  // "ms"
}

Figures measure(const std::string& wrk, std::uint16_t port, const std::string& duration) {
  const std::string out = run_command(fmt::format("{} -t{} -c{} -d{} --latency http://127.0.0.1:{}/asset.js 2>&1", wrk,
                                                  kThreads, kConnections, duration, port));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_second = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  f.all_ok = out.find("Non-2xx") == std::string::npos && out.find("Socket errors") == std::string::npos;
  if (f.requests_per_second == 0) fmt::print("wrk said:\n{}\n", out);
  return f;
}

void write_nginx_config(const fs::path& dir, const fs::path& site, std::uint16_t port) {
  std::ofstream conf(dir / "nginx.conf");
  conf << fmt::format(
      "worker_processes {0};\n"
      "daemon off;\n"
      "pid {1}/nginx.pid;\n"
      "error_log {1}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  sendfile on;\n"
      "  keepalive_requests 100000000;\n"
      "  client_body_temp_path {1}/body; proxy_temp_path {1}/proxy; fastcgi_temp_path {1}/fastcgi;\n"
      "  uwsgi_temp_path {1}/uwsgi; scgi_temp_path {1}/scgi;\n"
      "  types {{ text/javascript js; }}\n"
      "  server {{ listen 127.0.0.1:{2}; root {3}; }}\n"
      "}}\n",
      kThreads, dir.string(), port, site.string());
}

}  // namespace

int main() {
  const auto wrk = find_program("wrk");
  const auto nginx = find_program("nginx");
  if (!wrk || !nginx) {
    fmt::print("static_server_bench: skipped (needs wrk and nginx: scripts/install-deps --bench)\n");
    return 0;
  }

  const bench::ScratchDir scratch;
  const fs::path dir = scratch.path();
  // nginx's workers run as nobody: the tree must be readable by anyone.
  ::chmod(dir.c_str(), 0755);
  const fs::path site = dir / "site";
  fs::create_directories(site);
  {
    std::string body;
    while (body.size() < 10240) body += "console.log('static site asset');\n";
    body.resize(10240);
    std::ofstream(site / "asset.js") << body;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{kThreads, 4}};
  const std::uint16_t ours = free_port();
  auto spawned = rt.block_on(reconciler::spawn_static_server(ours, site, "/", false, {}));
  if (!spawned || !*spawned || !wait_accepting(ours)) {
    fmt::print(stderr, "static_server_bench: the static server did not start\n");
    return 1;
  }
  auto [handle, sender] = std::move(**spawned);

  const std::uint16_t theirs = free_port();
  write_nginx_config(dir, site, theirs);
  const pid_t nginx_pid = ::fork();
  if (nginx_pid == 0) {
    ::execl(nginx->c_str(), "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
    ::_exit(127);
  }
  if (!wait_accepting(theirs)) {
    fmt::print(stderr, "static_server_bench: nginx did not start (see {}/error.log)\n", dir.string());
    ::kill(nginx_pid, SIGKILL);
    return 1;
  }

  // Warm-up, then the measured runs.
  (void)measure(*wrk, ours, "1s");
  (void)measure(*wrk, theirs, "1s");
  const Figures a = measure(*wrk, ours, kDuration);
  const Figures b = measure(*wrk, theirs, kDuration);

  ::kill(nginx_pid, SIGQUIT);
  ::waitpid(nginx_pid, nullptr, 0);
  (void)sender.send(std::monostate{});
  (void)rt.block_on(std::move(handle).join_for(5s));
  rt.shutdown();

  fmt::print("static_server_bench: GET of a 10 KB file, {} wrk threads, {} keep-alive connections, {} each\n",
             kThreads, kConnections, kDuration);
  fmt::print("  static server ({} workers): {:>10.0f} req/s  p99 {:.2f} ms{}\n", kThreads, a.requests_per_second,
             a.p99_ms, a.all_ok ? "" : "  (errors!)");
  fmt::print("  nginx ({} workers):         {:>10.0f} req/s  p99 {:.2f} ms{}\n", kThreads, b.requests_per_second,
             b.p99_ms, b.all_ok ? "" : "  (errors!)");
  if (b.requests_per_second > 0 && b.p99_ms > 0) {
    fmt::print("  ratio static server / nginx: throughput {:.2f}, p99 latency {:.2f}\n",
               a.requests_per_second / b.requests_per_second, a.p99_ms / b.p99_ms);
  }
  return 0;
}
