// The embedded API server task on 127.0.0.1:7333 (its own network
// namespace): the bind report, the shutdown channel, the port freed at the
// signal, the one failure line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/api_task.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::app {
namespace {

using ::brindle::testing::eventually;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 7333;

// Gives each test its own directories, runtime and engine. Members are destroyed in reverse order,
// so this engine reference goes first and the directory outlives the runtime.
struct Fixture {
  ::brindle::testing::TempDir dir;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  std::shared_ptr<orchestrator::Orchestrator> engine;

  Fixture() {
    auto config = orchestrator::OrchestratorConfig::defaults();
    config.data_dir = dir / "data";
    config.cache_dir = dir / "cache";
    auto built = ::brindle::testing::block_on(rt, orchestrator::Orchestrator::with_config(config));
    EXPECT_TRUE(built) << built.error().to_string();
    engine = std::make_shared<orchestrator::Orchestrator>(std::move(built).value());
  }

  // Each call builds a new server on the same shared engine.
  api::ApiServer server() const { return api::ApiServer(api::ApiServerConfig::defaults(), engine); }
};

// A listener on 7333 bound as the engine daemon binds (address reuse on, as
// every server that takes 7333 after another does: the connections an
// earlier server closed first wait out TIME_WAIT on it); -1 when taken.
int listen_as_a_daemon() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  // With address reuse on, Linux can let a second socket bind while none is listening, so listen
  // is tried as well before the port counts as free.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The probe is closed at once, so it can be repeated while waiting for the port.
bool can_bind_as_a_daemon() {
  const int fd = listen_as_a_daemon();
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A connected client that has sent one keep-alive GET /livez and read its
// answer's first bytes; -1 when nothing answers.
int idle_keep_alive_client() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Asks for keep-alive, so that the connection may stay open and idle after the answer.
  const std::string request = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1:7333\r\nConnection: keep-alive\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::array<char, 1024> buffer{};
  // Zero means that the server closed the connection without an answer, which counts as a failure
  // like a read error.
  if (::read(fd, buffer.data(), buffer.size()) <= 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// The signal is already there when the task starts, either as a message or through the loss of the
// sender. Both must still give a successful bind report, then a finished task and a free port.
TEST(ApiServerTask, ShutdownBeforeTheBindStopsTheServerRightAfterIt) {
  struct Case {
    const char* name;
    bool send;  // else the sender is dropped
  };
  for (const Case c : {Case{"sent", true}, Case{"dropped", false}}) {
    Fixture fixture;
    auto [sender, receiver] = runtime::oneshot<std::monostate>();
    if (c.send) {
      ASSERT_TRUE(sender.send(std::monostate{})) << c.name;
    } else {
      // The local takes the sender over and is destroyed at the end of this block, which drops it
      // without a message.
      auto dropped = std::move(sender);
    }
    auto [report, bound] = runtime::oneshot<bool>();
    auto task = fixture.rt.spawn(api_server_task(fixture.server(), std::move(receiver), std::move(report)));
    auto reported = ::brindle::testing::block_on(fixture.rt, bound.recv());
    EXPECT_TRUE(reported && *reported) << c.name;
    // The report can arrive before the task has ended, so the end is polled for.
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 10s)) << c.name;
    EXPECT_TRUE(can_bind_as_a_daemon()) << c.name;
  }
}

// The client keeps its connection open and sends nothing more, so a shutdown that held the
// listener until all clients had left would fail here.
TEST(ApiServerTask, AnIdleKeepAliveClientDoesNotHoldThePortAfterTheSignal) {
  Fixture fixture;
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  auto [report, bound] = runtime::oneshot<bool>();
  auto task = fixture.rt.spawn(api_server_task(fixture.server(), std::move(receiver), std::move(report)));
  auto reported = ::brindle::testing::block_on(fixture.rt, bound.recv());
  ASSERT_TRUE(reported && *reported);
  const int client = idle_keep_alive_client();
  ASSERT_GE(client, 0);
  ASSERT_TRUE(sender.send(std::monostate{}));
  // Checked while the client is still connected. The port must be free within 1 s, while the task
  // gets 10 s to finish once the client is closed.
  EXPECT_TRUE(eventually(can_bind_as_a_daemon, 1s));
  ::close(client);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 10s));
}

// Shows the order from the client's side: when an answer arrives, the report must already be in
// the channel.
TEST(ApiServerTask, TheBindIsReportedBeforeTheFirstRequestIsServed) {
  Fixture fixture;
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  auto [report, bound] = runtime::oneshot<bool>();
  // A client already knocking while the server starts.
  std::atomic<int> client{-1};
  std::atomic<bool> reported_first{false};
  std::thread knocking([&] {
    int fd = -1;
    // Tries again until the server answers; fd keeps the descriptor of the attempt that succeeded.
    eventually([&] { return (fd = idle_keep_alive_client()) >= 0; }, 20s, 1ms);
    // try_recv does not wait, so an empty channel at this point means that a request was served
    // before the bind was reported.
    reported_first = bound.try_recv().has_value();
    client = fd;
  });
  auto task = fixture.rt.spawn(api_server_task(fixture.server(), std::move(receiver), std::move(report)));
  // The thread uses locals of this test by reference, so it is joined before they are read and
  // before an ASSERT can leave the test.
  knocking.join();
  ASSERT_GE(client.load(), 0);
  EXPECT_TRUE(reported_first.load());
  ::close(client.load());
}

TEST(ApiServerTask, ATakenPortGivesOneErrorLineAndAFailedReport) {
  Fixture fixture;
  // Takes the port before the task starts, so that the task's bind has to fail.
  const int taken = listen_as_a_daemon();
  ASSERT_GE(taken, 0);
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  auto [report, bound] = runtime::oneshot<bool>();
  ::testing::internal::CaptureStderr();
  auto task = fixture.rt.spawn(api_server_task(fixture.server(), std::move(receiver), std::move(report)));
  auto reported = ::brindle::testing::block_on(fixture.rt, bound.recv());
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 10s));
  // Taken after the wait for the task's end, so that a late second line would be captured too.
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A report must arrive even on failure; a dropped channel would leave no value, which is not the
  // same as false.
  ASSERT_TRUE(reported);
  EXPECT_FALSE(*reported);
  // Compares the whole output, so an additional line fails the test. 98 is EADDRINUSE on Linux.
  EXPECT_EQ(err, std::string(api::kApiServerErrorPrefix) + "127.0.0.1:7333: Address already in use (os error 98)\n");
  // The channel's sender finds its receiver gone, as the shutdown then does.
  EXPECT_TRUE(sender.is_closed());
  ::close(taken);
}

}  // namespace
}  // namespace brindle::desktop::app
