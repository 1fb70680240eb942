#pragma once
// The inet sock_diag netlink dump. Internal to the os layer.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/os/socket_table.hpp"

namespace brindle::utils::os::detail {

enum class TcpStates { All, Listening };

// Appends every socket of the four groups, in the table's order, with `pids`
// left empty; of TCP only the listeners when asked.
IoResult<void> dump_inet_sockets(std::vector<SocketEntry>& out, TcpStates tcp = TcpStates::All);

struct FoundSocket {
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // 0: no descriptor refers to it (TIME_WAIT, orphaned)
  SocketState state = SocketState::Close;
};

// The one TCP socket whose local end is local_address:local_port and whose
// remote end is remote_address:remote_port (addresses of `family`, network
// order, as in SocketEntry), asked for by itself rather than dumped; nothing
// when there is none.
IoResult<std::optional<FoundSocket>> find_tcp_socket(Family family, const std::array<std::uint8_t, 16>& local_address,
                                                     std::uint16_t local_port,
                                                     const std::array<std::uint8_t, 16>& remote_address,
                                                     std::uint16_t remote_port);

}  // namespace brindle::utils::os::detail
