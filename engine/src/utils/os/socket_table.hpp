#pragma once
// The socket table: every TCP socket (in any state) and UDP socket of IPv4
// and IPv6 in the engine's network namespace, each with the processes that
// hold a descriptor of it.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/os/errno.hpp"

namespace brindle::utils::os {

enum class Protocol { Tcp, Udp };
enum class Family { Ipv4, Ipv6 };

// The kernel's TCP state numbers. UDP sockets report Close when unconnected
// and Established after connect(2).
enum class SocketState : std::uint8_t {
  Established = 1,
  SynSent = 2,
  SynRecv = 3,
  FinWait1 = 4,
  FinWait2 = 5,
  TimeWait = 6,
  Close = 7,
  CloseWait = 8,
  LastAck = 9,
  Listen = 10,
  Closing = 11,
  NewSynRecv = 12,
  BoundInactive = 13,  // bound, neither listening nor connecting; listed by kernels since 6.5
};

struct SocketEntry {
  Protocol protocol = Protocol::Tcp;
  Family family = Family::Ipv4;
  std::array<std::uint8_t, 16> local_address{};  // first 4 bytes for IPv4, network order
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t remote_port = 0;
  SocketState state = SocketState::Close;
  // 0 for a socket that no descriptor refers to any more (TIME_WAIT, a
  // half-open connection not yet accepted).
  std::uint32_t inode = 0;
  // The socket's owner as the kernel records it (the creator's user); root
  // for an entry that no descriptor refers to any more.
  std::uint32_t uid = 0;
  // Processes holding a descriptor of it, without repeats. Empty when no
  // process does, or when those processes' descriptors cannot be read.
  std::vector<pid_t> pids;

  std::string local_address_text() const;
  std::string remote_address_text() const;
};

class SocketTable {
 public:
  virtual ~SocketTable() = default;
  // Groups in the order IPv4 TCP, IPv4 UDP, IPv6 TCP, IPv6 UDP. Fails when
  // any of the four cannot be listed.
  virtual IoResult<std::vector<SocketEntry>> list() = 0;
  // The holder of local port `port` (see port_owner_in), without resolving
  // the holders of any other socket.
  virtual IoResult<std::optional<pid_t>> port_owner(std::uint16_t port) = 0;
  // The TCP listeners and the UDP sockets of list(), in its order, holders
  // left empty: what tells whether the sockets that serve a port are still
  // the ones they were. By default taken from list().
  virtual IoResult<std::vector<SocketEntry>> list_listening();
};

// A TCP listener or a UDP socket: what list_listening() keeps.
bool is_listening(const SocketEntry& socket);

// The first PID of the first socket, in table order, whose local port is
// `port` and that has a holder. Protocol, address and state play no part: a
// listener, an accepted or outgoing connection and a bound UDP socket all
// hold their port, while an ownerless TIME_WAIT entry holds nothing.
std::optional<pid_t> port_owner_in(const std::vector<SocketEntry>& sockets, std::uint16_t port);

// A socket with a holder on `port`, by the rule above.
IoResult<bool> port_in_use(SocketTable& table, std::uint16_t port);

// Reads sock_diag netlink dumps, then /proc/<pid>/fd for the holders.
class LinuxSocketTable final : public SocketTable {
 public:
  IoResult<std::vector<SocketEntry>> list() override;
  IoResult<std::optional<pid_t>> port_owner(std::uint16_t port) override;
  // Asks the kernel for listening TCP sockets only: a dump of every TCP
  // socket walks its whole connection table (milliseconds on a large
  // machine, however few sockets there are), the listeners' table is small.
  IoResult<std::vector<SocketEntry>> list_listening() override;
};

}  // namespace brindle::utils::os
