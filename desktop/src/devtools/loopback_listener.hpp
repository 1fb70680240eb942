#pragma once
// The inspector's listening socket: IPv4, bound to 127.0.0.1 alone, never
// shared (no SO_REUSEPORT), and the thread that accepts its connections
// and hands each to the server. gRPC's own listener would bind an IPv6
// socket to ::ffff:127.0.0.1 instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "error/expected.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::devtools {

class LoopbackListener {
 public:
  // Takes an accepted connection (non-blocking, close-on-exec) and owns it.
  using Handoff = std::function<void(int listener_fd, int connection_fd)>;
  // Whether an accepted connection may be handed over; one that may not is
  // closed at once, so that it holds no descriptor of the application.
  using Admission = std::function<bool(int connection_fd)>;

  // Fails with "cannot bind 127.0.0.1:<port>: <system error>".
  static error::Expected<std::unique_ptr<LoopbackListener>, std::string> bind(std::uint16_t port);

  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  void start_accepting(Handoff handoff, Admission admit);
  // Returns once the accepting thread has ended; nothing is handed over
  // afterwards. The socket stays bound until the listener goes.
  void stop_accepting();

 private:
  LoopbackListener(utils::os::UniqueFd socket, utils::os::UniqueFd wake, std::uint16_t port)
      : socket_(std::move(socket)), wake_(std::move(wake)), port_(port) {}
  void accept_loop(const Handoff& handoff, const Admission& admit);

  utils::os::UniqueFd socket_;
  utils::os::UniqueFd wake_;  // an eventfd that ends the loop
  const std::uint16_t port_;
  std::thread thread_;
};

}  // namespace brindle::desktop::devtools
