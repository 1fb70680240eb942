#include "utils/os/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os::detail {
namespace {

struct Group {
  int family;
  int protocol;
  Family as_family;
  Protocol as_protocol;
  const char* label;
};

// The table's fixed order.
constexpr Group kGroups[] = {
    {AF_INET, IPPROTO_TCP, Family::Ipv4, Protocol::Tcp, "IPv4 TCP"},
    {AF_INET, IPPROTO_UDP, Family::Ipv4, Protocol::Udp, "IPv4 UDP"},
    {AF_INET6, IPPROTO_TCP, Family::Ipv6, Protocol::Tcp, "IPv6 TCP"},
    {AF_INET6, IPPROTO_UDP, Family::Ipv6, Protocol::Udp, "IPv6 UDP"},
};

// Dump messages are packed up to the kernel's skb size (a page or so); a
// buffer this large is never truncated.
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// "netlink sock_diag: dumping IPv4 UDP sockets: No such file or directory (os error 2)"
error::Unexpected<error::IoError> failure(int err, std::string_view step) {
  auto code = std::error_code(err, std::generic_category());
  return unexpected(
      error::IoError{code, fmt::format("netlink sock_diag: {}: {} (os error {})", step, code.message(), err)});
}

error::Unexpected<error::IoError> failure(int err, const Group& group) {
  return failure(err, fmt::format("dumping {} sockets", group.label));
}

SocketEntry entry_of(const inet_diag_msg& msg, const Group& group) {
  SocketEntry e;
  e.protocol = group.as_protocol;
  e.family = group.as_family;
  std::size_t bytes = group.family == AF_INET ? 4 : 16;
  std::memcpy(e.local_address.data(), msg.id.idiag_src, bytes);
  std::memcpy(e.remote_address.data(), msg.id.idiag_dst, bytes);
  e.local_port = ntohs(msg.id.idiag_sport);
  e.remote_port = ntohs(msg.id.idiag_dport);
  e.state = static_cast<SocketState>(msg.idiag_state);
  e.inode = msg.idiag_inode;
  e.uid = msg.idiag_uid;
  return e;
}

IoResult<void> dump_group(int nl, const Group& group, std::uint32_t seq, std::uint32_t states,
                          std::span<std::uint64_t> buffer, std::vector<SocketEntry>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<__u8>(group.family);
  message.request.sdiag_protocol = static_cast<__u8>(group.protocol);
  message.request.idiag_states = states;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return failure(errno, group);
  }

  for (;;) {
    iovec iov{buffer.data(), buffer.size_bytes()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    ssize_t received = ::recvmsg(nl, &header, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return failure(errno, group);
    }
    if (header.msg_flags & MSG_TRUNC) return failure(EMSGSIZE, group);
    auto remaining = static_cast<int>(received);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(nlh, remaining);
         nlh = NLMSG_NEXT(nlh, remaining)) {
      if (nlh->nlmsg_seq != seq) continue;
      if (nlh->nlmsg_type == NLMSG_DONE) {
        // A dump that broke off midway ends with a negative errno here.
        if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
          int status = 0;
          std::memcpy(&status, NLMSG_DATA(nlh), sizeof status);
          if (status < 0) return failure(-status, group);
        }
        return {};
      }
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failure(EPROTO, group);
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nlh));
        // An error message with code 0 is an acknowledgement.
        if (err->error == 0) continue;
        return failure(-err->error, group);
      }
      if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      out.push_back(entry_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(nlh)), group));
    }
    if (received == 0) return failure(EPROTO, group);
  }
}

}  // namespace

IoResult<std::optional<FoundSocket>> find_tcp_socket(Family family, const std::array<std::uint8_t, 16>& local_address,
                                                     std::uint16_t local_port,
                                                     const std::array<std::uint8_t, 16>& remote_address,
                                                     std::uint16_t remote_port) {
  constexpr std::string_view kStep = "looking up a TCP socket";
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return failure(errno, "opening the socket");

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the kernel looks the four-tuple up
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family == Family::Ipv4 ? AF_INET : AF_INET6);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  const std::size_t bytes = family == Family::Ipv4 ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, local_address.data(), bytes);
  std::memcpy(message.request.id.idiag_dst, remote_address.data(), bytes);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return failure(errno, kStep);
  }
  // The kernel answers within the send, with one message: the socket, or
  // an error (ENOENT: none such). Never waiting keeps a caller on a runtime
  // worker from blocking should it not.
  std::array<std::uint64_t, 128> buffer{};
  ssize_t received = 0;
  while ((received = ::recv(nl.get(), buffer.data(), sizeof buffer, MSG_DONTWAIT)) < 0) {
    if (errno != EINTR) return failure(errno, kStep);
  }
  auto remaining = static_cast<int>(received);
  for (auto* nlh = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(nlh, remaining);
       nlh = NLMSG_NEXT(nlh, remaining)) {
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nlh));
      if (err->error == -ENOENT) return std::optional<FoundSocket>();
      if (err->error == 0) break;
      return failure(-err->error, kStep);
    }
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(nlh));
    return std::optional<FoundSocket>(
        FoundSocket{msg->idiag_uid, msg->idiag_inode, static_cast<SocketState>(msg->idiag_state)});
  }
  return failure(EPROTO, kStep);
}

IoResult<void> dump_inet_sockets(std::vector<SocketEntry>& out, TcpStates tcp) {
  // One socket per thread, kept between dumps: opening and closing one for
  // each pass cost more than the dump of a few listeners. Each dump has
  // sequence numbers of its own, so nothing left of an earlier one is taken
  // for its answer; after a failure the socket is dropped all the same.
  struct Kept {
    UniqueFd fd;
    std::uint32_t seq = 0;
  };
  thread_local Kept kept;
  if (!kept.fd) {
    kept.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!kept.fd) return failure(errno, "opening the socket");
  }
  // Uninitialised: the kernel writes what is read.
  auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(kReceiveBuffer / sizeof(std::uint64_t));
  for (const auto& group : kGroups) {
    // Every state, TIME_WAIT included; or only LISTEN, which spares the
    // kernel the walk of its connection table.
    const bool listeners = tcp == TcpStates::Listening && group.protocol == IPPROTO_TCP;
    const std::uint32_t states = listeners ? 1U << static_cast<unsigned>(SocketState::Listen) : ~0U;
    if (++kept.seq == 0) ++kept.seq;
    auto dumped = dump_group(kept.fd.get(), group, kept.seq, states,
                             std::span(buffer.get(), kReceiveBuffer / sizeof(std::uint64_t)), out);
    if (!dumped) {
      kept.fd.reset();
      return dumped;
    }
  }
  return {};
}

}  // namespace brindle::utils::os::detail
