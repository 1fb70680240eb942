/*
 * Decides whether a call may be served by finding the user who owns the socket at the caller's
 * end. The peer text is parsed into a binary address and port, that endpoint is looked up together
 * with the inspector's own, and the owner is compared with the expected user. A peer that cannot
 * be parsed or looked up is refused.
 */
#include "devtools/peer_check.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace brindle::desktop::devtools {

std::optional<utils::os::TcpEndpoint> parse_peer(std::string_view peer) {
  utils::os::TcpEndpoint end;
  std::string_view host;
  std::string_view port;
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    end.family = utils::os::Family::Ipv4;
    host = peer.substr(0, colon);
    port = peer.substr(colon + 1);
  } else if (peer.starts_with("ipv6:[")) {
    peer.remove_prefix(6);
    auto close = peer.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    end.family = utils::os::Family::Ipv6;
    host = peer.substr(0, close);
    port = peer.substr(close + 2);
  } else {
    return std::nullopt;
  }
  unsigned number = 0;
  auto [rest, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The number must use up the whole text: "80x" stops at the x and is refused, as are an empty
  // port, 0 and 70000.
  if (ec != std::errc() || rest != port.data() + port.size() || port.empty() || number == 0 || number > 65535) {
    return std::nullopt;
  }
  end.port = static_cast<std::uint16_t>(number);
  // A scope ("fe80::1%lo") never reaches a loopback listener.
  const std::string host_text(host);
  const int family = end.family == utils::os::Family::Ipv4 ? AF_INET : AF_INET6;
  if (::inet_pton(family, host_text.c_str(), end.address.data()) != 1) return std::nullopt;
  return end;
}

std::optional<std::string_view> peer_refusal(std::string_view peer, const utils::os::TcpEndpoint& inspector,
                                             uid_t own_user, const SocketOwnerLookup& owner_of) {
  auto end = parse_peer(peer);
  if (!end || end->family != inspector.family) return kCannotVerifyPeer;
  // The caller's socket: its own end is the peer address, its other end the
  // inspector's.
  auto owner = owner_of(*end, inspector);
  // A lookup that failed and one that found no socket are both refused.
  if (!owner || !*owner) return kCannotVerifyPeer;
  if (**owner != own_user) return kPeerNotSameUser;
  return std::nullopt;
}

}  // namespace brindle::desktop::devtools
