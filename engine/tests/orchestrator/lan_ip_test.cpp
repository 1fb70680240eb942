/*
 * Checks the lookup of the machine's LAN address against real interfaces, addresses and routes,
 * which the `ip` command sets up in a network namespace. get_lan_ip prefers the address of the
 * interface with the default route and falls back to the one from udp_route_ipv4; the tests build
 * a network for each outcome. The namespace has to be entered before the first `ip` call. The last
 * test changes the network step by step under an AddressWatch.
 */
#include "utils/network/lan_ip.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/namespaces.hpp"
#include "support/run_harness.hpp"

namespace brindle::utils {
namespace {

// A failed ASSERT leaves only this helper; the calling test goes on with its network incomplete.
void ip(const std::string& args) {
  const std::string command = "ip " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A fresh network namespace holds only a loopback interface.
TEST(LanIp, NoNetworkAtAllGivesNone) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link set lo up");
  EXPECT_EQ(get_lan_ip(), std::nullopt);
  auto run = testing::run_harness({"lan-ip"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
}

TEST(LanIp, DefaultInterfaceAddressComesFirst) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link add v0 type veth peer name v1");
  // v1 has an address but no default route, so this one must not be chosen.
  ip("addr add 10.20.0.1/24 dev v1");
  ip("addr add 10.30.0.7/24 dev v0");
  ip("link set v0 up");
  ip("link set v1 up");
  ip("route add default via 10.30.0.1 dev v0");
  EXPECT_EQ(default_interface_ipv4(), "10.30.0.7");
  EXPECT_EQ(get_lan_ip(), "10.30.0.7");
  auto run = testing::run_harness({"lan-ip"});
  EXPECT_EQ(run.out, "\"10.30.0.7\"\n");
}

// Two default routes: the lower metric wins; of its interface's addresses,
// the first (a second one in the same network is secondary to it).
TEST(LanIp, LowestMetricDefaultRouteAndItsFirstAddress) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link add v0 type veth peer name v1");
  ip("link add w0 type veth peer name w1");
  ip("addr add 10.30.0.7/24 dev v0");
  ip("addr add 10.50.0.5/24 dev w0");
  ip("addr add 10.50.0.9/24 dev w0");
  for (const char* link : {"v0", "v1", "w0", "w1"}) ip(std::string("link set ") + link + " up");
  ip("route add default via 10.30.0.1 dev v0 metric 200");
  ip("route add default via 10.50.0.1 dev w0 metric 100");
  EXPECT_EQ(default_interface_ipv4(), "10.50.0.5");
  // With the route of metric 100 gone, the one of metric 200 is the best left, and the answer
  // moves to v0.
  ip("route del default via 10.50.0.1 dev w0 metric 100");
  EXPECT_EQ(default_interface_ipv4(), "10.30.0.7");
}

TEST(LanIp, DefaultInterfaceWithoutIpv4FallsBackToTheSocketAddress) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link add v0 type veth peer name v1");
  ip("addr add 10.40.0.2/24 dev v1");
  ip("link set v0 up");
  ip("link set v1 up");
  // Given without a gateway, since v0 has no network to reach one in. For traffic out of v0 the
  // kernel then borrows the source address of another interface, here v1's.
  ip("route add default dev v0");
  EXPECT_EQ(default_interface_ipv4(), std::nullopt);
  EXPECT_EQ(udp_route_ipv4(), "10.40.0.2");
  EXPECT_EQ(get_lan_ip(), "10.40.0.2");
}

// A watch reports each change once, and nothing while nothing changes.
TEST(LanIp, AddressWatchReportsAddressRouteAndLinkChanges) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link add v0 type veth peer name v1");
  AddressWatch watch;
  EXPECT_FALSE(watch.changed());
  // The order matters: the route needs the address's network for its gateway. Removing the address
  // also removes that route, yet the second call must still find nothing left to report.
  const char* steps[] = {"link set v0 up", "addr add 10.30.0.7/24 dev v0", "route add 10.60.0.0/16 via 10.30.0.1 dev v0",
                         "addr del 10.30.0.7/24 dev v0"};
  for (const char* step : steps) {
    ip(step);
    EXPECT_TRUE(watch.changed()) << step;
    EXPECT_FALSE(watch.changed()) << step;
  }
}

}  // namespace
}  // namespace brindle::utils
