#include "utils/os/socket_owner.hpp"

#include "utils/os/sock_diag.hpp"

namespace brindle::utils::os {

IoResult<std::optional<uid_t>> tcp_socket_owner(const TcpEndpoint& end, const TcpEndpoint& other) {
  auto found = detail::find_tcp_socket(end.family, end.address, end.port, other.address, other.port);
  if (!found) return error::unexpected(std::move(found).error());
  if (!*found || (*found)->inode == 0) return std::optional<uid_t>();
  return std::optional<uid_t>(static_cast<uid_t>((*found)->uid));
}

}  // namespace brindle::utils::os
