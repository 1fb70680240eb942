#include "utils/os/socket_table.hpp"

#include <arpa/inet.h>

#include <unordered_map>
#include <unordered_set>

#include "utils/os/sock_diag.hpp"
#include "utils/os/socket_holders.hpp"

namespace brindle::utils::os {
namespace {

std::string address_text(Family family, const std::array<std::uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == Family::Ipv4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

std::string SocketEntry::local_address_text() const { return address_text(family, local_address); }
std::string SocketEntry::remote_address_text() const { return address_text(family, remote_address); }

std::optional<pid_t> port_owner_in(const std::vector<SocketEntry>& sockets, std::uint16_t port) {
  for (const auto& s : sockets) {
    if (s.local_port == port && !s.pids.empty()) return s.pids.front();
  }
  return std::nullopt;
}

bool is_listening(const SocketEntry& socket) {
  return socket.protocol == Protocol::Udp || socket.state == SocketState::Listen;
}

IoResult<std::vector<SocketEntry>> SocketTable::list_listening() {
  auto sockets = list();
  if (!sockets) return unexpected(std::move(sockets).error());
  std::vector<SocketEntry> kept;
  for (auto& s : *sockets) {
    if (!is_listening(s)) continue;
    s.pids.clear();
    kept.push_back(std::move(s));
  }
  return kept;
}

IoResult<std::vector<SocketEntry>> LinuxSocketTable::list_listening() {
  std::vector<SocketEntry> sockets;
  auto dumped = detail::dump_inet_sockets(sockets, detail::TcpStates::Listening);
  if (!dumped) return unexpected(std::move(dumped).error());
  return sockets;
}

IoResult<bool> port_in_use(SocketTable& table, std::uint16_t port) {
  auto owner = table.port_owner(port);
  if (!owner) return unexpected(std::move(owner).error());
  return owner->has_value();
}

IoResult<std::vector<SocketEntry>> LinuxSocketTable::list() {
  std::vector<SocketEntry> sockets;
  auto dumped = detail::dump_inet_sockets(sockets);
  if (!dumped) return unexpected(std::move(dumped).error());

  std::unordered_map<std::uint32_t, std::size_t> index_of;
  std::unordered_set<std::uint32_t> wanted;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i].inode == 0) continue;
    index_of.emplace(sockets[i].inode, i);
    wanted.insert(sockets[i].inode);
  }
  auto scanned = detail::find_socket_holders(wanted, [&](std::uint32_t inode, pid_t pid) {
    sockets[index_of.at(inode)].pids.push_back(pid);
    return true;
  });
  if (!scanned) return unexpected(std::move(scanned).error());
  return sockets;
}

IoResult<std::optional<pid_t>> LinuxSocketTable::port_owner(std::uint16_t port) {
  std::vector<SocketEntry> sockets;
  auto dumped = detail::dump_inet_sockets(sockets);
  if (!dumped) return unexpected(std::move(dumped).error());

  // Only the sockets on this port need holders, and a port nobody uses costs
  // no /proc walk at all.
  std::vector<SocketEntry> on_port;
  for (auto& s : sockets) {
    if (s.local_port == port && s.inode != 0) on_port.push_back(std::move(s));
  }
  if (on_port.empty()) return std::optional<pid_t>{};

  std::unordered_map<std::uint32_t, std::size_t> index_of;
  std::unordered_set<std::uint32_t> wanted;
  for (std::size_t i = 0; i < on_port.size(); ++i) {
    index_of.emplace(on_port[i].inode, i);
    wanted.insert(on_port[i].inode);
  }
  // Holders arrive in the same /proc order as list() would give them, so once
  // the first socket on the port has one, nothing later can change the answer.
  auto scanned = detail::find_socket_holders(wanted, [&](std::uint32_t inode, pid_t pid) {
    auto i = index_of.at(inode);
    on_port[i].pids.push_back(pid);
    return i != 0;
  });
  if (!scanned) return unexpected(std::move(scanned).error());
  return port_owner_in(on_port, port);
}

}  // namespace brindle::utils::os
