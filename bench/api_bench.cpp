// Requests per second and p99 latency of the HTTP API with all its layers,
// for GET /livez and GET /api/services (20 declared services), measured with
// wrk beside the bare server layer answering a fixed 200 with no layers, in
// the same run. Goal: /livez p99 under 1 ms. Also the cost of the API's check
// of each connection's user: the sock_diag lookup by itself, and new
// connections per second of the bare server with and without that check.
// Needs wrk (scripts/install-deps --bench); skips without it. --cpus LIST
// ("2,3") pins the runtime to those cores, with as many workers as it
// names, and wrk to the others.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/peer_user.hpp"
#include "api/server.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/bench_support.hpp"
#include "support/loopback.hpp"
#include "utils/http_server/server.hpp"
#include "utils/os/socket_owner.hpp"

namespace {

using namespace brindle;
using namespace std::chrono_literals;
namespace http = utils::http_server;

constexpr int kThreads = 2;       // wrk threads; runtime workers without --cpus
constexpr int kConnections = 32;  // keep-alive connections of wrk
constexpr const char* kDuration = "10s";
constexpr int kServices = 20;
constexpr int kLookups = 20000;
// wrk opens a new connection for each request with this header.
constexpr const char* kCloseEach = "Connection: close";
constexpr const char* kConnectDuration = "3s";

// The cores of wrk: the others than the runtime's, when it is pinned.
std::vector<int> g_load_cpus;

bench::WrkFigures measure(const std::string& wrk, std::uint16_t port, const std::string& target,
                          const std::string& duration, int threads = kThreads, int connections = kConnections) {
  return bench::run_wrk(wrk, port, {target, "", duration, threads, connections, false, g_load_cpus});
}

runtime::Task<http::Response> fixed_ok(http::Request) {
  co_return http::Response::text(200, "ok\n", "text/plain; charset=utf-8");
}

std::string manifest_json() {
  std::string services;
  for (int i = 0; i < kServices; ++i) {
    if (i > 0) services += ",";
    services += fmt::format(
        R"("svc{0}":{{"name":"svc{0}","label":"Service {0}","source":"http://127.0.0.1:9/svc{0}.tar.gz",)"
        R"("type":"binary","binary":"bin/server","port":{1}}})",
        i, 20000 + i);
  }
  return R"({"version":"bench","services":{)" + services + "}}";
}

runtime::Task<Result<orchestrator::Orchestrator>> build_engine(orchestrator::OrchestratorConfig config) {
  co_return co_await orchestrator::Orchestrator::with_config(std::move(config));
}

utils::os::TcpEndpoint endpoint_of(const sockaddr_in& addr) {
  utils::os::TcpEndpoint end;
  std::memcpy(end.address.data(), &addr.sin_addr, 4);
  end.port = ntohs(addr.sin_port);
  return end;
}

// The mean time of one peer lookup as the API's screen makes it, for an
// established loopback connection; negative when it could not be measured.
double peer_lookup_microseconds() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int conn = ::accept(listener, nullptr, nullptr);
  sockaddr_in local{};
  sockaddr_in peer{};
  len = sizeof local;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
  const auto our_end = endpoint_of(local);
  const auto their_end = endpoint_of(peer);
  double result = -1;
  if (auto owner = utils::os::tcp_socket_owner(their_end, our_end); owner && *owner) {
    const auto start = std::chrono::steady_clock::now();
    bool all_found = true;
    for (int i = 0; i < kLookups; ++i) {
      auto again = utils::os::tcp_socket_owner(their_end, our_end);
      all_found = all_found && again && *again;
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    if (all_found) result = spent.count() / kLookups;
  }
  ::close(conn);
  ::close(client);
  ::close(listener);
  return result;
}

void print(const char* what, const bench::WrkFigures& f) {
  fmt::print("  {:<34} {:>10.0f} req/s  p99 {:.3f} ms{}\n", what, f.requests_per_second, f.p99_ms,
             f.all_ok ? "" : "  (errors!)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string plan_error;
  const auto plan = bench::take_cpu_plan(args, plan_error);
  if (!plan_error.empty() || !args.empty()) {
    fmt::print(stderr, "api_bench: {}\n", plan_error.empty() ? "usage: api_bench [--cpus LIST]" : plan_error);
    return 2;
  }
  const auto wrk = bench::find_program("wrk");
  if (!wrk) {
    fmt::print("api_bench: skipped (needs wrk: scripts/install-deps --bench)\n");
    return 0;
  }
  // Pinned before the runtime starts: its threads inherit the cores.
  if (plan && !bench::pin_to(plan->servers)) {
    fmt::print(stderr, "api_bench: cannot pin to cores {}\n", bench::cpu_list(plan->servers));
    return 1;
  }
  const std::size_t workers = plan ? plan->servers.size() : kThreads;
  if (plan) g_load_cpus = plan->load;
  const std::string load_before = bench::load_average();
  const bench::ScratchDir scratch;
  runtime::Runtime rt{runtime::RuntimeOptions{workers, 4}};

  // The engine's one cycle runs at its start, before the manifest: the
  // declared services stay stopped and the list shows all twenty.
  orchestrator::OrchestratorConfig config;
  config.data_dir = scratch.path() / "data";
  config.cache_dir = scratch.path() / "cache";
  config.reconcile_interval = "1h";
  config.manifest_refresh_interval = "0s";
  config.ip_check_interval = "0s";
  auto built = rt.block_on(build_engine(config));
  if (!built || !*built) {
    fmt::print(stderr, "api_bench: the engine could not be built\n");
    return 1;
  }
  auto engine = std::make_shared<const orchestrator::Orchestrator>(std::move(**built));
  if (auto started = rt.block_on(engine->start()); !started || !*started) {
    fmt::print(stderr, "api_bench: the engine did not start\n");
    return 1;
  }
  auto manifest = manifest::Manifest::from_json(manifest_json());
  if (!manifest || !rt.block_on(engine->set_manifest(*manifest))) {
    fmt::print(stderr, "api_bench: the manifest was not applied\n");
    return 1;
  }

  api::ApiServerConfig api_config;
  api_config.bind_address.port = 0;
  auto listening = api::ApiServer(api_config, engine).listen(rt.executor());
  if (!listening) {
    fmt::print(stderr, "api_bench: {}\n", listening.error().to_string());
    return 1;
  }
  http::Router bare_router;
  bare_router.route("GET", "/livez", fixed_ok);
  auto bare = http::Server::bind(rt.executor(), "127.0.0.1", 0, bare_router);
  if (!bare) {
    fmt::print(stderr, "api_bench: {}\n", bare.error().to_string());
    return 1;
  }
  http::ServerOptions checked_options;
  checked_options.screen = api::same_user_screen(::geteuid());
  auto checked = http::Server::bind(rt.executor(), "127.0.0.1", 0, bare_router, checked_options);
  if (!checked) {
    fmt::print(stderr, "api_bench: {}\n", checked.error().to_string());
    return 1;
  }
  runtime::CancelToken stop;
  auto api_serving = rt.spawn(listening->serve(stop.wait()));
  auto bare_serving = rt.spawn(bare->serve(stop.wait()));
  auto checked_serving = rt.spawn(checked->serve(stop.wait()));

  (void)measure(*wrk, bare->port(), "/livez", "1s");
  (void)measure(*wrk, listening->port(), "/livez", "1s");
  const bench::WrkFigures f_bare = measure(*wrk, bare->port(), "/livez", kDuration);
  const bench::WrkFigures f_livez = measure(*wrk, listening->port(), "/livez", kDuration);
  const bench::WrkFigures f_services = measure(*wrk, listening->port(), "/api/services", kDuration);
  // One client alone: the latency of a request without queueing behind others.
  const bench::WrkFigures f_bare_one = measure(*wrk, bare->port(), "/livez", kDuration, 1, 1);
  const bench::WrkFigures f_livez_one = measure(*wrk, listening->port(), "/livez", kDuration, 1, 1);
  // A new connection for each request: what the peer check adds to each.
  auto connect_each = [&](std::uint16_t port) {
    return bench::run_wrk(*wrk, port, {"/livez", kCloseEach, kConnectDuration, kThreads, kThreads, false, g_load_cpus});
  };
  const bench::WrkFigures f_bare_connect = connect_each(bare->port());
  const bench::WrkFigures f_checked_connect = connect_each(checked->port());
  const double lookup_us = peer_lookup_microseconds();

  stop.cancel();
  (void)std::move(api_serving).wait();
  (void)std::move(bare_serving).wait();
  (void)std::move(checked_serving).wait();
  (void)rt.block_on(engine->stop());
  rt.shutdown();

  const std::string load_after = bench::load_average();
  fmt::print("api_bench: {} wrk threads, {} keep-alive connections, {} each, {} runtime workers\n", kThreads,
             kConnections, kDuration, workers);
  if (plan) {
    fmt::print("  runtime on cores {}, wrk on {}\n", bench::cpu_list(plan->servers),
               g_load_cpus.empty() ? "any (no core left)" : bench::cpu_list(g_load_cpus));
  }
  fmt::print("  load average before: {}, after: {}\n", load_before, load_after);
  print("bare server, fixed 200:", f_bare);
  print("API GET /livez (all layers):", f_livez);
  print(fmt::format("API GET /api/services ({}):", kServices).c_str(), f_services);
  fmt::print("  one connection:\n");
  print("bare server, fixed 200:", f_bare_one);
  print("API GET /livez (all layers):", f_livez_one);
  fmt::print("  a new connection for each request ({} connections, {}):\n", kThreads, kConnectDuration);
  print("bare server:", f_bare_connect);
  print("bare server with the peer check:", f_checked_connect);
  if (lookup_us >= 0) {
    fmt::print("  {:<34} {:>10.1f} us ({} lookups)\n", "one sock_diag peer lookup:", lookup_us, kLookups);
  } else {
    fmt::print("  one sock_diag peer lookup: could not be measured\n");
  }
  if (f_bare.p99_ms > 0 && f_bare.requests_per_second > 0) {
    fmt::print("  API /livez beside the bare server: throughput {:.2f}, p99 {:.2f}\n",
               f_livez.requests_per_second / f_bare.requests_per_second, f_livez.p99_ms / f_bare.p99_ms);
  }
  fmt::print("  goal: /livez p99 under 1 ms: {} with {} connections ({:.3f} ms), {} with one ({:.3f} ms)\n",
             f_livez.p99_ms < 1.0 ? "met" : "missed", kConnections, f_livez.p99_ms,
             f_livez_one.p99_ms < 1.0 ? "met" : "missed", f_livez_one.p99_ms);
  return 0;
}
