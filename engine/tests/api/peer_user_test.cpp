// The API's screen of other local users, over real loopback connections
// whose client sockets are made by children running as other users.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "api/peer_user.hpp"

namespace brindle::api {
namespace {

constexpr uid_t kNobody = 65534;

utils::os::TcpEndpoint endpoint_of(const sockaddr_in& addr) {
  utils::os::TcpEndpoint end;
  std::memcpy(end.address.data(), &addr.sin_addr, 4);
  end.port = ntohs(addr.sin_port);
  return end;
}

// A child that connects to `port` as `user` (and closes its socket again
// when `then_close`), tells the parent through `ready`, and waits to be
// killed. Only system calls run in it.
pid_t connect_as(uid_t user, std::uint16_t port, bool then_close, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
    ::_exit(1);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  if (then_close) ::close(fd);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

// Any local user could post a manifest that ran a program as the engine's
// user: loopback TCP carries no user, and only Host and Origin were checked.
TEST(SameUserScreen, LetsInOnlyTheEnginesOwnUserAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);

  struct Case {
    const char* name;
    uid_t engine_user;
    uid_t client_user;
    bool client_closed;  // before the lookup
    bool admitted;
  };
  const Case cases[] = {
      {"the engine's user, root", 0, 0, false, true},
      {"another user to root's engine", 0, kNobody, false, false},
      {"the engine's user, not root", kNobody, kNobody, false, true},
      {"root to another user's engine", kNobody, 0, false, true},
      {"a third user", kNobody - 1, kNobody, false, false},
      // What is left of a closed socket shows root as its owner.
      {"a socket closed already", kNobody, kNobody, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = connect_as(c.client_user, ntohs(bound.sin_port), c.client_closed, ready[1]);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    char byte = 0;
    const auto got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ASSERT_EQ(got, 1) << "the child could not connect";

    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    ASSERT_EQ(::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    ASSERT_EQ(::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);

    auto refusal = same_user_screen(c.engine_user)({endpoint_of(local), endpoint_of(peer)});
    EXPECT_EQ(!refusal.has_value(), c.admitted);
    if (refusal) {
      EXPECT_EQ(refusal->status, 403u);
      EXPECT_EQ(refusal->body, R"({"error":"Forbidden"})");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(conn);
  }
  ::close(listener);
}

}  // namespace
}  // namespace brindle::api
