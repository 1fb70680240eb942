/*
 * Opens a TCP socket on the IPv4 loopback address and runs one thread that accepts its
 * connections. The thread waits on the socket and on an eventfd together, asks the admission
 * callback about a new connection, and closes it or hands it on. Stopping writes to the eventfd
 * and joins the thread; the destructor does so too, before the descriptors close.
 */
#include "devtools/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brindle::desktop::devtools {
namespace {

constexpr int kBacklog = 64;
// Out of descriptors: the pending connection stays readable, so waiting
// for it again at once would spin.
constexpr int kRetryAfterMs = 100;

std::string bind_failure(std::uint16_t port, int err) {
  return fmt::format("cannot bind 127.0.0.1:{}: {} (os error {})", port, std::strerror(err), err);
}

}  // namespace

error::Expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::bind(std::uint16_t port) {
  utils::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return error::unexpected(bind_failure(port, errno));
  // A restarted application takes its port back while connections of the
  // last run are in TIME_WAIT; a listener still holds it.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return error::unexpected(bind_failure(port, errno));
  }
  utils::os::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return error::unexpected(bind_failure(port, errno));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(fd), std::move(wake), port));
}

LoopbackListener::~LoopbackListener() { stop_accepting(); }

// Both callbacks move into the thread and run there, one connection at a time, so a slow one
// delays the next accept. It must not be called while the thread runs: assigning to a joinable
// std::thread ends the process.
void LoopbackListener::start_accepting(Handoff handoff, Admission admit) {
  thread_ = std::thread([this, handoff = std::move(handoff), admit = std::move(admit)] { accept_loop(handoff, admit); });
}

void LoopbackListener::stop_accepting() {
  // True when accepting never started or has already been stopped, which makes a second call
  // harmless.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void LoopbackListener::accept_loop(const Handoff& handoff, const Admission& admit) {
  pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a connection still pending when the stop arrives is not
    // accepted. The eventfd is never read back and stays readable, so a loop started after a stop
    // would end at once.
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Waits on the eventfd alone, so that a stop still ends the loop during the pause.
        if (::poll(&waits[1], 1, kRetryAfterMs) > 0) return;
      }
      continue;
    }
    if (admit && !admit(connection)) {
      ::close(connection);
      continue;
    }
    int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    handoff(socket_.get(), connection);
  }
}

}  // namespace brindle::desktop::devtools
