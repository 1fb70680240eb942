// brindle-harness port-owner, seen from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"
#include "support/run_harness.hpp"

namespace brindle::os_test {
namespace {

using testing::run_harness;

TEST(PortOwnerCliTest, PrintsHolderOrNull) {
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

TEST(PortOwnerCliTest, RejectsPortOutOfRange) {
  for (const char* port : {"0", "65536", "http"}) {
    auto run = run_harness({"port-owner", port});
    EXPECT_NE(run.exit_code, 0) << port;
    EXPECT_EQ(run.out, "") << port;
  }
}

}  // namespace
}  // namespace brindle::os_test
