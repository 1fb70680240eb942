/*
 * Tests how a gRPC peer string becomes an endpoint and how the owner of that endpoint's socket
 * decides whether a call is admitted. The first two tests are tables, the second with a fake owner
 * lookup that records whether it was asked. The last one makes a real loopback connection and uses
 * the kernel's socket table through the production lookup, so the order of the two endpoints is
 * checked against reality as well.
 */
#include "devtools/peer_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::devtools {
namespace {

using utils::os::Family;
using utils::os::TcpEndpoint;

TcpEndpoint ipv4(const char* address, std::uint16_t port) {
  TcpEndpoint end;
  end.family = Family::Ipv4;
  ::inet_pton(AF_INET, address, end.address.data());
  end.port = port;
  return end;
}

// The whole address array is compared, including the bytes after the four that an IPv4 address
// fills, so those must hold the same default on both sides.
bool same(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.family == b.family && a.address == b.address && a.port == b.port;
}

TEST(PeerCheckTest, ReadsGrpcPeerTexts) {
  struct Case {
    const char* peer;
    std::optional<TcpEndpoint> expected;
  };
  TcpEndpoint v6;
  v6.family = Family::Ipv6;
  ::inet_pton(AF_INET6, "::1", v6.address.data());
  v6.port = 8080;
  // Ports run from 1 to 65535: 0, 65536, an empty port and trailing text as in 80x are each
  // rejected. An IPv6 address needs its brackets, since ":::1:80" does not show where the address
  // ends.
  const Case cases[] = {
      {"ipv4:127.0.0.1:54321", ipv4("127.0.0.1", 54321)},
      {"ipv4:127.0.0.2:1", ipv4("127.0.0.2", 1)},
      {"ipv6:[::1]:8080", v6},
      {"unix:/run/socket", std::nullopt},
      {"ipv4:127.0.0.1", std::nullopt},
      {"ipv4:127.0.0.1:", std::nullopt},
      {"ipv4:127.0.0.1:0", std::nullopt},
      {"ipv4:127.0.0.1:65536", std::nullopt},
      {"ipv4:127.0.0.1:80x", std::nullopt},
      {"ipv4:300.0.0.1:80", std::nullopt},
      {"ipv6:::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto parsed = parse_peer(c.peer);
    // Fatal, so that the comparison below never dereferences an empty expectation.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_TRUE(same(*parsed, *c.expected));
    }
  }
}

TEST(PeerCheckTest, AdmitsOnlyTheOwnUsersSocket) {
  const auto inspector = ipv4("127.0.0.1", 3033);
  constexpr uid_t kOwn = 1000;
  struct Case {
    const char* name;
    const char* peer;
    utils::os::IoResult<std::optional<uid_t>> owner;
    std::optional<std::string_view> refusal;
    bool asked;
  };
  // A known owner other than 1000 gives kPeerNotSameUser, root included. An empty owner and a
  // failed lookup both give kCannotVerifyPeer. The last two rows offer the right owner but must be
  // refused without asking for it, because the peer is unreadable or its family differs from the
  // inspector's.
  const Case cases[] = {
      {"own user", "ipv4:127.0.0.1:40000", std::optional<uid_t>(kOwn), std::nullopt, true},
      {"another user", "ipv4:127.0.0.1:40000", std::optional<uid_t>(65534), kPeerNotSameUser, true},
      {"root is another user", "ipv4:127.0.0.1:40000", std::optional<uid_t>(0), kPeerNotSameUser, true},
      {"no such socket", "ipv4:127.0.0.1:40000", std::optional<uid_t>(), kCannotVerifyPeer, true},
      {"lookup failed", "ipv4:127.0.0.1:40000", error::unexpected(error::IoError::from_errno(ENOBUFS)),
       kCannotVerifyPeer, true},
      {"unreadable peer", "unix:/run/socket", std::optional<uid_t>(kOwn), kCannotVerifyPeer, false},
      {"other family", "ipv6:[::1]:40000", std::optional<uid_t>(kOwn), kCannotVerifyPeer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    auto lookup = [&](const TcpEndpoint& end, const TcpEndpoint& other) {
      asked = true;
      // The client's end comes first and the inspector's second: the socket to look up is the one
      // whose local address is the peer.
      EXPECT_TRUE(same(end, ipv4("127.0.0.1", 40000)));
      EXPECT_TRUE(same(other, inspector));
      return c.owner;
    };
    EXPECT_EQ(peer_refusal(c.peer, inspector, kOwn, lookup), c.refusal);
    EXPECT_EQ(asked, c.asked);
  }
}

// The kernel's answer for a real connection of this process.
TEST(PeerCheckTest, OwnConnectionIsAdmittedByTheKernelsRecord) {
  utils::os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The bind asked for port 0, so the kernel chose one; this reads it back into address, which the
  // connect below then uses.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  utils::os::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // No accept is needed: the kernel completes the handshake for a listener with room in its
  // backlog, and the client's socket is then connected.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(local.sin_port));

  const auto inspector = ipv4("127.0.0.1", port);
  EXPECT_EQ(peer_refusal(peer, inspector, ::geteuid(), utils::os::tcp_socket_owner), std::nullopt);
  // The same connection with a different expected user, which shows that the uid decides and not
  // the mere presence of the socket.
  EXPECT_EQ(peer_refusal(peer, inspector, ::geteuid() + 1, utils::os::tcp_socket_owner), kPeerNotSameUser);
  // A port nobody connected from.
  EXPECT_EQ(peer_refusal("ipv4:127.0.0.1:1", inspector, ::geteuid(), utils::os::tcp_socket_owner),
            kCannotVerifyPeer);
}

}  // namespace
}  // namespace brindle::desktop::devtools
