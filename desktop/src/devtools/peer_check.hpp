#pragma once
// The inspector's one admission rule: a call is served only when the socket
// at the caller's end belongs to this process's user. Asked of the kernel
// by the connection's addresses (one sock_diag request, no walk of any
// process's descriptors).
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "utils/os/errno.hpp"
#include "utils/os/socket_owner.hpp"

namespace brindle::desktop::devtools {

inline constexpr std::string_view kPeerNotSameUser = "peer is not the same user";
inline constexpr std::string_view kCannotVerifyPeer = "cannot verify peer";

// gRPC's peer text of a TCP connection ("ipv4:127.0.0.1:54321",
// "ipv6:[::1]:54321"); nothing for any other form.
std::optional<utils::os::TcpEndpoint> parse_peer(std::string_view peer);

// The owner of the socket whose own end is `end` and whose other end is
// `other` (utils::os::tcp_socket_owner; a fake in tests).
using SocketOwnerLookup = std::function<utils::os::IoResult<std::optional<uid_t>>(
    const utils::os::TcpEndpoint& end, const utils::os::TcpEndpoint& other)>;

// The refusal (kPeerNotSameUser, kCannotVerifyPeer) of a call from `peer`
// to the inspector listening at `inspector`; nothing when it is admitted.
std::optional<std::string_view> peer_refusal(std::string_view peer, const utils::os::TcpEndpoint& inspector,
                                             uid_t own_user, const SocketOwnerLookup& owner_of);

}  // namespace brindle::desktop::devtools
