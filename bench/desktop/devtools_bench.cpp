// The developer-tools inspector's costs to the application: records per
// second through a collector (the tests' stand-in, which hands records over
// under its lock as the shell's does) with 0, 1 and 4 inspectors streaming
// them, and the peer check that every call passes, beside a whole unary
// call for scale. The inspector binds 3033 or the first free port after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "config/capability.hpp"
#include "config/configuration.hpp"
#include "devtools.grpc.pb.h"
#include "devtools/devtools_server.hpp"
#include "devtools/peer_check.hpp"
#include "devtools/stand_in.hpp"
#include "utils/os/unique_fd.hpp"

namespace {

namespace devtools = brindle::desktop::devtools;
namespace v1 = brindle::devtools::v1;

// One inspector with the sources it reads, shared by the benchmarks that need a running server.
// logs and metrics are declared ahead of inspector, so they are built before it and destroyed
// after it.
struct Served {
  std::filesystem::path runtime_directory;
  devtools::testing::StandInLogSource logs{4096};
  devtools::testing::StandInMetrics metrics;
  std::unique_ptr<devtools::Inspector> inspector;

  Served() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/brindle-devtools-bench-XXXXXX";
    runtime_directory = ::mkdtemp(pattern);
    auto started = devtools::start_inspector({logs, metrics, brindle::desktop::config::application_config(),
                                              brindle::desktop::config::resolved_capability(), runtime_directory});
    // On failure inspector stays null. The benchmarks that use it test for that and skip with an
    // error.
    if (started) inspector = std::move(*started);
    else std::fprintf(stderr, "%s\n", started.error().c_str());
  }
  ~Served() {
    // The inspector ends first, so the directory it was given still exists while it shuts down.
    inspector.reset();
    // With an error_code, remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(runtime_directory, ec);
  }

  // Dereferences inspector for the port it actually bound, so callers check that it is not null
  // first.
  std::unique_ptr<v1::Inspector::Stub> client() const {
    grpc::ChannelArguments arguments;
    // Keeps a proxy set in the environment from being applied to this loopback channel.
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return v1::Inspector::NewStub(grpc::CreateCustomChannel(
        "ipv4:127.0.0.1:" + std::to_string(inspector->port()), grpc::InsecureChannelCredentials(), arguments));
  }
};

Served& served() {
  // Built on the first call and kept until exit, so repeated runs of a benchmark reuse the same
  // inspector.
  static Served instance;
  return instance;
}

// A client that reads its stream as fast as it comes.
class Reader {
 public:
  explicit Reader(const Served& s) : stub_(s.client()) {
    // Started in the constructor body, when the stub and context the thread uses are already
    // built.
    thread_ = std::thread([this] {
      v1::StreamLogsRequest request;
      auto reader = stub_->StreamLogs(&context_, request);
      v1::LogRecord record;
      while (reader->Read(&record)) received_.fetch_add(1, std::memory_order_relaxed);
      reader->Finish();
    });
  }
  ~Reader() {
    // Cancelling makes a blocked Read return false, which ends the thread's loop. Without it the
    // join would wait for as long as the stream stays open.
    context_.TryCancel();
    thread_.join();
  }

 private:
  std::unique_ptr<v1::Inspector::Stub> stub_;
  grpc::ClientContext context_;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

void BM_RecordsThroughTheCollector(benchmark::State& state) {
  auto& s = served();
  if (!s.inspector) {
    state.SkipWithError("the inspector did not start");
    return;
  }
  const auto streams = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<Reader>> readers;
  // A Reader's constructor returns before its stream is open. The wait below holds the timing back
  // until the source counts enough subscribers; with 0 streams it ends at once.
  for (std::size_t i = 0; i < streams; ++i) readers.push_back(std::make_unique<Reader>(s));
  while (s.logs.subscribers() < streams) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::vector<brindle::log::Field> fields = {{"service", "web"}, {"port", "8080"}};
  for (auto _ : state) {
    s.logs.emit(brindle::log::Level::Info, "brindle::reconciler::health", "Health check passed", fields);
  }
  // One item is one emitted record, however many streams receive it: with 4 readers an emit still
  // counts once.
  state.SetItemsProcessed(state.iterations());
  readers.clear();
}
BENCHMARK(BM_RecordsThroughTheCollector)->Arg(0)->Arg(1)->Arg(4)->UseRealTime();

// One sock_diag request for the caller's socket, as the interceptor makes.
void BM_PeerCheck(benchmark::State& state) {
  brindle::utils::os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one and getsockname reads it back. The connect
  // below completes from the listen backlog, with no accept.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener.get(), 1);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  brindle::utils::os::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  sockaddr_in local{};
  length = sizeof local;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length);

  auto inspector = devtools::parse_peer("ipv4:127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  // sin_port is in network order: without ntohs, port 3033 (0x0BD9) would read as 55563 (0xD90B)
  // on a little-endian machine.
  const std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  for (auto _ : state) {
    auto refusal = devtools::peer_refusal(peer, *inspector, ::geteuid(), brindle::utils::os::tcp_socket_owner);
    if (refusal) {
      state.SkipWithError(std::string(*refusal).c_str());
      return;
    }
  }
}
BENCHMARK(BM_PeerCheck);

// A whole GetConfig call over one kept connection, peer check included.
void BM_UnaryCall(benchmark::State& state) {
  auto& s = served();
  if (!s.inspector) {
    state.SkipWithError("the inspector did not start");
    return;
  }
  auto stub = s.client();
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one, while the stub and
    // its channel are kept.
    grpc::ClientContext context;
    v1::AppConfig reply;
    if (!stub->GetConfig(&context, {}, &reply).ok()) {
      state.SkipWithError("the call failed");
      return;
    }
  }
}
// Wall-clock time, since the caller's CPU time would leave out its wait for the server's threads.
BENCHMARK(BM_UnaryCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
