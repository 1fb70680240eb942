#pragma once
// The inet sock_diag netlink dump. Internal to the os layer.
#include <vector>

#include "utils/os/socket_table.hpp"

namespace brindle::utils::os::detail {

// Appends every socket of the four groups, in the table's order, with `pids`
// left empty.
IoResult<void> dump_inet_sockets(std::vector<SocketEntry>& out);

}  // namespace brindle::utils::os::detail
