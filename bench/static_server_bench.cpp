// Requests per second and p99 latency of a static site's server over
// keep-alive connections, measured with wrk beside nginx serving the same
// directory on another loopback port in the same run: a 10 KB file (the
// figure to watch), a 100 KB and a 5 MB file, and a 304 answered from
// If-None-Match. Needs wrk and nginx (scripts/install-deps --bench); skips
// without them. Arguments: names of the cases to run (all by default), and
// --cpus LIST ("2,3") to pin both servers to those cores, with as many
// runtime and nginx workers as it names, and wrk to the others.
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
#include <vector>

#include <fmt/format.h>

#include "reconciler/static_site/server.hpp"
#include "runtime/runtime.hpp"
#include "support/bench_support.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindle;
using namespace std::chrono_literals;

constexpr int kThreads = 2;       // wrk threads; runtime and nginx workers without --cpus
constexpr int kConnections = 32;  // keep-alive connections of wrk
constexpr const char* kDuration = "5s";

// What the figures should reach beside nginx.
struct Goal {
  double min_throughput;  // ratio of requests per second
  double max_p99;         // ratio of p99 latency; 0: none
};

bool wait_accepting(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (bench::accepts(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One measured wrk run of the benchmark's shape.
bench::WrkFigures measure(const std::string& wrk, std::uint16_t port, const std::string& target,
                          const std::string& header, const std::string& duration, const std::vector<int>& cpus) {
  // A 304 counts as "Non-2xx" for wrk; the case checks its status itself.
  return bench::run_wrk(
      wrk, port, {target, header, duration, kThreads, kConnections, header.starts_with("If-None-Match"), cpus});
}

void write_nginx_config(const fs::path& dir, const fs::path& site, std::uint16_t port, int workers) {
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
      workers, dir.string(), port, site.string());
}

// The ETag of a GET on one fresh connection, and whether the answer was 200.
std::optional<std::string> etag_of(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", target);
    (void)::send(fd, request.data(), request.size(), 0);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::smatch m;
  if (!std::regex_search(head, m, std::regex(R"(\r\n[Ee][Tt][Aa][Gg]: *([^\r]+))"))) return std::nullopt;
  return m[1].str();
}

// The status of a GET with one extra header.
int status_of(std::uint16_t port, const std::string& target, const std::string& header) {
  const std::string out =
      bench::run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H '{}' http://127.0.0.1:{}{}", header, port,
                              target));
  return std::atoi(out.c_str());
}

struct Case {
  std::string name;
  std::string file;
  std::size_t size;
  bool revalidate;  // If-None-Match with the server's own ETag
  std::optional<Goal> goal;
};

const Case kCases[] = {
    {"10k", "asset.js", 10 * 1024, false, Goal{0.8, 1.5}},
    {"100k", "bundle.js", 100 * 1024, false, std::nullopt},
    {"5m", "video.bin", 5 * 1024 * 1024, false, std::nullopt},
    {"304", "asset.js", 10 * 1024, true, Goal{0.6, 0}},
};

std::string goal_text(const Goal& goal, double throughput, double p99) {
  std::string text = fmt::format("throughput >= {:.1f}", goal.min_throughput);
  bool met = throughput >= goal.min_throughput;
  if (goal.max_p99 > 0) {
    text += fmt::format(", p99 <= {:.1f}", goal.max_p99);
    met = met && p99 <= goal.max_p99;
  }
  return fmt::format("{}: {}", text, met ? "met" : "missed");
}

void write_asset(const fs::path& path, std::size_t size) {
  std::string body;
  while (body.size() < size) body += "console.log('static site asset');\n";
  body.resize(size);
  std::ofstream(path) << body;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plan_error;
  const auto plan = bench::take_cpu_plan(args, plan_error);
  if (!plan_error.empty()) {
    fmt::print(stderr, "static_server_bench: {}\n", plan_error);
    return 2;
  }
  const auto wrk = bench::find_program("wrk");
  const auto nginx = bench::find_program("nginx");
  if (!wrk || !nginx) {
    fmt::print("static_server_bench: skipped (needs wrk and nginx: scripts/install-deps --bench)\n");
    return 0;
  }
  // Pinned before the runtime and nginx start: their threads and
  // processes inherit the cores.
  if (plan && !bench::pin_to(plan->servers)) {
    fmt::print(stderr, "static_server_bench: cannot pin to cores {}\n", bench::cpu_list(plan->servers));
    return 1;
  }
  const int workers = plan ? static_cast<int>(plan->servers.size()) : kThreads;
  const std::vector<int> load_cpus = plan ? plan->load : std::vector<int>{};

  const bench::ScratchDir scratch;
  const fs::path dir = scratch.path();
  // nginx's workers run as nobody: the tree must be readable by anyone.
  ::chmod(dir.c_str(), 0755);
  const fs::path site = dir / "site";
  fs::create_directories(site);
  for (const auto& c : kCases) write_asset(site / c.file, c.size);

  runtime::Runtime rt{runtime::RuntimeOptions{static_cast<std::size_t>(workers), 4}};
  const std::uint16_t ours = bench::free_port();
  auto spawned = rt.block_on(reconciler::spawn_static_server(ours, site, "/", false, {}));
  if (!spawned || !*spawned || !wait_accepting(ours)) {
    fmt::print(stderr, "static_server_bench: the static server did not start\n");
    return 1;
  }
  auto [handle, sender] = std::move(**spawned);

  const std::uint16_t theirs = bench::free_port();
  write_nginx_config(dir, site, theirs, workers);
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

  fmt::print("static_server_bench: {} wrk threads, {} keep-alive connections, {} each, after a 1 s warm-up\n",
             kThreads, kConnections, kDuration);
  if (plan) {
    fmt::print("  both servers on cores {}, wrk on {}\n", bench::cpu_list(plan->servers),
               load_cpus.empty() ? "any (no core left)" : bench::cpu_list(load_cpus));
  }
  fmt::print("  load average before: {}\n", bench::load_average());
  struct Row {
    std::string name;
    double throughput;
    double p99;
    std::optional<Goal> goal;
  };
  std::vector<Row> rows;
  for (const auto& c : kCases) {
    bool wanted = args.empty();
    for (const auto& arg : args) wanted = wanted || c.name == arg;
    if (!wanted) continue;
    const std::string target = "/" + c.file;
    std::string ours_header, theirs_header;
    if (c.revalidate) {
      const auto our_tag = etag_of(ours, target);
      const auto their_tag = etag_of(theirs, target);
      if (!our_tag || !their_tag) {
        fmt::print(stderr, "static_server_bench: no ETag for {}\n", target);
        continue;
      }
      ours_header = "If-None-Match: " + *our_tag;
      theirs_header = "If-None-Match: " + *their_tag;
      if (status_of(ours, target, ours_header) != 304 || status_of(theirs, target, theirs_header) != 304) {
        fmt::print(stderr, "static_server_bench: If-None-Match did not answer 304\n");
      }
    }
    (void)measure(*wrk, ours, target, ours_header, "1s", load_cpus);
    (void)measure(*wrk, theirs, target, theirs_header, "1s", load_cpus);
    const bench::WrkFigures a = measure(*wrk, ours, target, ours_header, kDuration, load_cpus);
    const bench::WrkFigures b = measure(*wrk, theirs, target, theirs_header, kDuration, load_cpus);
    fmt::print("{} ({}{}):\n", c.name, target, c.revalidate ? ", If-None-Match: 304" : "");
    fmt::print("  static server ({} workers): {:>10.0f} req/s  p99 {:>7.2f} ms  {:>8.1f} MB/s{}\n", workers,
               a.requests_per_second, a.p99_ms, a.megabytes_per_second, a.all_ok ? "" : "  (errors!)");
    fmt::print("  nginx ({} workers):         {:>10.0f} req/s  p99 {:>7.2f} ms  {:>8.1f} MB/s{}\n", workers,
               b.requests_per_second, b.p99_ms, b.megabytes_per_second, b.all_ok ? "" : "  (errors!)");
    if (b.requests_per_second > 0 && b.p99_ms > 0) {
      const double throughput = a.requests_per_second / b.requests_per_second;
      const double p99 = a.p99_ms / b.p99_ms;
      fmt::print("  ratio static server / nginx: throughput {:.2f}, p99 latency {:.2f}\n", throughput, p99);
      rows.push_back({c.name, throughput, p99, c.goal});
    }
  }
  fmt::print("load average after: {}\n", bench::load_average());
  fmt::print("ratios to nginx in this run:\n");
  for (const auto& row : rows) {
    fmt::print("  {:<5} throughput {:.2f}, p99 {:.2f}{}\n", row.name, row.throughput, row.p99,
               row.goal ? "  (goal " + goal_text(*row.goal, row.throughput, row.p99) + ")" : "");
  }

  ::kill(nginx_pid, SIGQUIT);
  ::waitpid(nginx_pid, nullptr, 0);
  (void)sender.send(std::monostate{});
  (void)rt.block_on(std::move(handle).join_for(5s));
  rt.shutdown();

  return 0;
}
