// brindle-harness port-owner, seen from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"

namespace brindle::os_test {
namespace {

using testing::run_harness;

TEST(PortOwnerCliTest, PrintsHolderOrNull) {
  // A network of its own: another test's socket could take the freed port,
  // or hold the UDP socket's number over TCP.
  BRINDLE_RUN_IN_NAMESPACES();
  auto tcp = hold_socket_in_child(AF_INET, SOCK_STREAM);
  auto udp = hold_socket_in_child(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(tcp && udp);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"tcp listener", tcp->port, std::to_string(tcp->child.pid()) + "\n"},
      {"udp socket", udp->port, std::to_string(udp->child.pid()) + "\n"},
  };
  for (const auto& c : cases) {
    auto run = run_harness({"port-owner", std::to_string(c.port)});
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.expected) << c.name;
  }

  std::uint16_t freed = tcp->port;
  tcp->child.kill_and_reap();
  auto run = run_harness({"port-owner", std::to_string(freed)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
}

// The side that closes first keeps the TIME_WAIT entry, on its own
// ephemeral port; no descriptor refers to it any more.
TEST(PortOwnerCliTest, TimeWaitSocketHasNoOwner) {
  auto fd = [](int domain, int type) { return os::UniqueFd(::socket(domain, type | SOCK_CLOEXEC, 0)); };
  auto listener = fd(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client = fd(AF_INET, SOCK_STREAM);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  os::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  client.reset();
  char byte;
  ASSERT_EQ(::read(accepted.get(), &byte, 1), 0);  // the client's FIN
  accepted.reset();

  const std::string port = std::to_string(ntohs(local.sin_port));
  auto held = run_harness({"port-owner", std::to_string(ntohs(addr.sin_port))});
  EXPECT_EQ(held.out, std::to_string(::getpid()) + "\n");  // the listener still holds its own port
  auto run = run_harness({"port-owner", port});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
}

TEST(PortOwnerCliTest, RejectsPortOutOfRange) {
  for (const char* port : {"0", "65536", "http"}) {
    auto run = run_harness({"port-owner", port});
    EXPECT_NE(run.exit_code, 0) << port;
    EXPECT_EQ(run.out, "") << port;
  }
}

}  // namespace
}  // namespace brindle::os_test
