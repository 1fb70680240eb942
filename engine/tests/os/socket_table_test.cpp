#include "utils/os/socket_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"
#include "support/namespaces.hpp"
#include "support/os_fakes.hpp"

namespace brindle::os_test {
namespace {

using os::Family;
using os::Protocol;
using os::SocketEntry;
using os::SocketState;
using testing::socket_on;

// By local port: the tests that read the machine's socket table run in a
// network namespace of their own, where no other test's connection (one in
// TIME_WAIT among them) can have the same port.
const SocketEntry* find_socket(const std::vector<SocketEntry>& sockets, std::uint16_t port, Protocol protocol,
                               Family family) {
  for (const auto& s : sockets) {
    if (s.local_port == port && s.protocol == protocol && s.family == family) return &s;
  }
  return nullptr;
}

struct HolderCase {
  const char* name;
  int family;
  int type;
  Protocol protocol;
  Family as_family;
  SocketState state;
  const char* address;
};

class SocketHolderTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(SocketHolderTest, ChildHoldingTheSocketOwnsThePortUntilItIsGone) {
  BRINDLE_RUN_IN_NAMESPACES();
  const auto& c = GetParam();
  auto held = hold_socket_in_child(c.family, c.type);
  ASSERT_TRUE(held) << "child could not open its socket";
  os::LinuxSocketTable table;

  auto sockets = table.list();
  ASSERT_TRUE(sockets) << sockets.error().to_string();
  const auto* entry = find_socket(*sockets, held->port, c.protocol, c.as_family);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, c.state);
  EXPECT_EQ(entry->local_address_text(), c.address);
  EXPECT_NE(entry->inode, 0u);
  EXPECT_EQ(entry->pids, std::vector<pid_t>{held->child.pid()});

  auto owner = table.port_owner(held->port);
  ASSERT_TRUE(owner) << owner.error().to_string();
  EXPECT_EQ(*owner, held->child.pid());
  EXPECT_EQ(os::port_in_use(table, held->port).value_or(false), true);

  held->child.kill_and_reap();
  auto after = table.port_owner(held->port);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, SocketHolderTest,
    ::testing::Values(
        HolderCase{"Ipv4TcpListener", AF_INET, SOCK_STREAM, Protocol::Tcp, Family::Ipv4, SocketState::Listen, "127.0.0.1"},
        HolderCase{"Ipv6TcpListener", AF_INET6, SOCK_STREAM, Protocol::Tcp, Family::Ipv6, SocketState::Listen, "::1"},
        HolderCase{"Ipv4UdpSocket", AF_INET, SOCK_DGRAM, Protocol::Udp, Family::Ipv4, SocketState::Close, "127.0.0.1"},
        HolderCase{"Ipv6UdpSocket", AF_INET6, SOCK_DGRAM, Protocol::Udp, Family::Ipv6, SocketState::Close, "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback TCP socket of this process; the port is the one it got.
struct LocalSocket {
  os::UniqueFd fd;
  std::uint16_t port = 0;
};

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

LocalSocket loopback_listener() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd.get(), 4);
  auto port = port_of(fd.get());
  return {std::move(fd), port};
}

LocalSocket connect_to(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  auto local = port_of(fd.get());
  return {std::move(fd), local};
}

TEST(SocketTableTest, FreePortHasNoOwner) {
  BRINDLE_RUN_IN_NAMESPACES();
  std::uint16_t port = 0;
  {
    auto listener = loopback_listener();
    port = listener.port;
  }
  os::LinuxSocketTable table;
  auto owner = table.port_owner(port);
  ASSERT_TRUE(owner) << owner.error().to_string();
  EXPECT_EQ(*owner, std::nullopt);
}

// The side that closes first keeps the TIME_WAIT entry: here the client, on
// its own ephemeral port. No descriptor refers to it any more.
TEST(SocketTableTest, TimeWaitSocketHasNoOwner) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto listener = loopback_listener();
  auto client = connect_to(listener.port);
  os::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  std::uint16_t client_port = client.port;
  client.fd.reset();
  char byte;
  ASSERT_EQ(::read(accepted.get(), &byte, 1), 0);  // the client's FIN
  accepted.reset();

  os::LinuxSocketTable table;
  std::vector<SocketEntry> sockets;
  ASSERT_TRUE(wait_until([&] {
    auto listed = table.list();
    if (!listed) return false;
    sockets = std::move(*listed);
    const auto* e = find_socket(sockets, client_port, Protocol::Tcp, Family::Ipv4);
    return e && e->state == SocketState::TimeWait;
  })) << "no TIME_WAIT entry appeared";
  const auto* entry = find_socket(sockets, client_port, Protocol::Tcp, Family::Ipv4);
  EXPECT_EQ(entry->inode, 0u);
  EXPECT_TRUE(entry->pids.empty());

  auto owner = table.port_owner(client_port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_EQ(os::port_in_use(table, client_port).value_or(true), false);
}

// Any TCP state holds the port, not just LISTEN: a connection that a
// service keeps after closing its listener still occupies the port.
TEST(SocketTableTest, ConnectedSocketHoldsItsLocalPort) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto listener = loopback_listener();
  auto client = connect_to(listener.port);
  os::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener.fd.reset();

  os::LinuxSocketTable table;
  auto sockets = table.list();
  ASSERT_TRUE(sockets);
  const auto* entry = find_socket(*sockets, client.port, Protocol::Tcp, Family::Ipv4);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, SocketState::Established);
  EXPECT_EQ(entry->remote_port, listener.port);
  EXPECT_EQ(table.port_owner(client.port).value_or(std::nullopt), getpid());
  // The accepted end sits on the former listener's port.
  EXPECT_EQ(table.port_owner(listener.port).value_or(std::nullopt), getpid());
}

TEST(SocketTableTest, SocketSharedAfterForkListsEveryHolderOnce) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto listener = loopback_listener();
  // A second descriptor of the same socket must not repeat this process.
  os::UniqueFd duplicate(::fcntl(listener.fd.get(), F_DUPFD_CLOEXEC, 3));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;) ::pause();
  }
  os::ChildGuard child(pid, false);

  os::LinuxSocketTable table;
  auto sockets = table.list();
  ASSERT_TRUE(sockets);
  const auto* entry = find_socket(*sockets, listener.port, Protocol::Tcp, Family::Ipv4);
  ASSERT_NE(entry, nullptr);
  auto pids = entry->pids;
  std::sort(pids.begin(), pids.end());
  auto expected = std::vector<pid_t>{getpid(), pid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  // The port lookup resolves holders on its own; it must agree with the full list.
  EXPECT_EQ(table.port_owner(listener.port).value_or(std::nullopt), entry->pids.front());
}

TEST(SocketTableTest, ListsGroupsInFixedOrder) {
  std::vector<os::UniqueFd> fds;
  for (int family : {AF_INET6, AF_INET}) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      os::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
      sockaddr_storage addr{};
      addr.ss_family = static_cast<sa_family_t>(family);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr),
             family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      if (type == SOCK_STREAM) ::listen(fd.get(), 1);
      fds.push_back(std::move(fd));
    }
  }
  os::LinuxSocketTable table;
  auto sockets = table.list();
  ASSERT_TRUE(sockets);
  auto rank = [](const SocketEntry& e) {
    return (e.family == Family::Ipv6 ? 2 : 0) + (e.protocol == Protocol::Udp ? 1 : 0);
  };
  std::set<int> seen;
  for (std::size_t i = 0; i < sockets->size(); ++i) {
    seen.insert(rank((*sockets)[i]));
    if (i > 0) {
      EXPECT_LE(rank((*sockets)[i - 1]), rank((*sockets)[i])) << "at entry " << i;
    }
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

// Each entry carries the user that created its socket, so that a peer's
// user can be told from the dump alone, without walking /proc.
TEST(SocketTableTest, EntriesCarryTheirSocketsUser) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto own = loopback_listener();
  std::optional<HeldSocket> foreign;
  if (geteuid() == 0) {
    // Single-threaded test process: the child may drop its user first.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    os::UniqueFd read_end(report[0]);
    os::UniqueFd write_end(report[1]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      auto listener = loopback_listener();
      if (::write(write_end.get(), &listener.port, sizeof listener.port) != sizeof listener.port) ::_exit(1);
      for (;;) ::pause();
    }
    foreign.emplace(HeldSocket{os::ChildGuard(pid, false), 0});
    write_end.reset();
    ASSERT_EQ(::read(read_end.get(), &foreign->port, sizeof foreign->port), sizeof foreign->port);
  }

  os::LinuxSocketTable table;
  auto sockets = table.list();
  ASSERT_TRUE(sockets);
  const auto* entry = find_socket(*sockets, own.port, Protocol::Tcp, Family::Ipv4);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->uid, geteuid());
  if (foreign) {
    const auto* other = find_socket(*sockets, foreign->port, Protocol::Tcp, Family::Ipv4);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->uid, 65534u);
  }
}

// Holders are learnt from /proc/<pid>/fd, which only the owner (or root) may
// read: for an engine without privilege, another user's listener holds its
// port without a known owner, and the lookup must say so rather than fail.
TEST(SocketTableTest, UnreadableHoldersLeavePortWithoutOwner) {
  BRINDLE_RUN_IN_NAMESPACES();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  auto held = hold_socket_in_child(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(held);
  // This test process is single-threaded, so the child may do more than
  // async-signal-safe calls.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    os::LinuxSocketTable table;
    auto owner = table.port_owner(held->port);
    if (!owner) ::_exit(11);
    auto sockets = table.list();
    if (!sockets) ::_exit(12);
    const auto* entry = find_socket(*sockets, held->port, Protocol::Tcp, Family::Ipv4);
    if (!entry || !entry->pids.empty()) ::_exit(13);
    ::_exit(owner->has_value() ? 14 : 0);
  }
  auto status = os::reap(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{false, 0, 0}));
}

struct OwnerCase {
  const char* name;
  std::vector<SocketEntry> sockets;
  std::optional<pid_t> expected;
};

TEST(PortOwnerRuleTest, FirstHolderOfFirstHeldSocketInTableOrder) {
  auto v6 = [](SocketEntry e) {
    e.family = Family::Ipv6;
    return e;
  };
  const std::vector<OwnerCase> cases = {
      {"no socket", {}, std::nullopt},
      {"other port only", {socket_on(81, {10})}, std::nullopt},
      {"ownerless TIME_WAIT only", {socket_on(80, {}, Protocol::Tcp, SocketState::TimeWait)}, std::nullopt},
      {"ownerless entry skipped",
       {socket_on(80, {}, Protocol::Tcp, SocketState::TimeWait), socket_on(80, {20})},
       20},
      {"udp counts", {socket_on(80, {30}, Protocol::Udp, SocketState::Close)}, 30},
      {"ipv4 udp before ipv6 tcp",
       {socket_on(80, {40}, Protocol::Udp, SocketState::Close), v6(socket_on(80, {41}))},
       40},
      {"first pid of a shared socket", {socket_on(80, {50, 51})}, 50},
      {"any tcp state", {socket_on(80, {60}, Protocol::Tcp, SocketState::CloseWait)}, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::port_owner_in(c.sockets, 80), c.expected) << c.name;
  }
}

// The listing a pass compares between cycles: listeners and UDP sockets,
// never the connections, whose dump walks the kernel's whole connection table.
TEST(SocketTableTest, ListeningListLeavesConnectionsOut) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto listener = loopback_listener();
  auto client = connect_to(listener.port);
  os::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto udp_port = port_of(udp.get());
  os::LinuxSocketTable table;

  auto all = table.list();
  ASSERT_TRUE(all) << all.error().to_string();
  auto listening = table.list_listening();
  ASSERT_TRUE(listening) << listening.error().to_string();

  // Other programs open and close sockets between the two dumps, so the
  // listing is judged by what it holds, not compared entry by entry.
  for (const auto& s : *listening) {
    EXPECT_TRUE(os::is_listening(s)) << s.local_port;
    EXPECT_TRUE(s.pids.empty()) << s.local_port;
  }
  const auto* served = find_socket(*listening, listener.port, Protocol::Tcp, Family::Ipv4);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->state, SocketState::Listen);
  EXPECT_EQ(find_socket(*listening, client.port, Protocol::Tcp, Family::Ipv4), nullptr);
  EXPECT_NE(find_socket(*all, client.port, Protocol::Tcp, Family::Ipv4), nullptr);
  EXPECT_NE(find_socket(*listening, udp_port, Protocol::Udp, Family::Ipv4), nullptr);
}

}  // namespace
}  // namespace brindle::os_test
