#pragma once
// The user behind one end of a TCP connection on this host: the owner of
// the socket at that end, asked of the kernel by the connection's addresses
// and ports (one sock_diag request, no dump of the table).
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "utils/os/errno.hpp"
#include "utils/os/socket_table.hpp"

namespace brindle::utils::os {

struct TcpEndpoint {
  Family family = Family::Ipv4;
  std::array<std::uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4
  std::uint16_t port = 0;
};

// The owner of the socket whose own end is `end` and whose other end is
// `other`. Nothing when no process holds such a socket in the engine's
// network namespace: there is none (a remote host's end), or only what
// remains once its process closed it (TIME_WAIT, orphaned), which carries
// no owner (the kernel shows root for it).
IoResult<std::optional<uid_t>> tcp_socket_owner(const TcpEndpoint& end, const TcpEndpoint& other);

}  // namespace brindle::utils::os
