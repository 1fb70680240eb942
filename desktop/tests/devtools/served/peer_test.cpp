#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "devtools/peer_check.hpp"
#include "served.hpp"

namespace brindle::desktop::devtools::testing {
namespace {

using InspectorPeerTest = ServedInspector;

// brindle-inspect where nobody may run it: a build tree below a 0700
// directory would make the exec fail before any call is made.
class RunnableCopy {
 public:
  RunnableCopy() {
    char pattern[] = "/tmp/brindle-inspect-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    path_ = dir_ / "brindle-inspect";
    std::filesystem::copy_file(BRINDLE_INSPECT, path_);
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~RunnableCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(InspectorPeerTest, AnotherUsersCallsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a call as nobody";
  logs_.emit(log::Level::Info, "brindle::api", "not for nobody");
  ASSERT_TRUE(start());
  RunnableCopy copy;
  const std::string port = std::to_string(inspector_->port());
  const std::vector<std::string> as_nobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy.path(),
                                              "--port", port};

  // The copy itself works for this user.
  auto own = inspect({"--port", port, "metrics"});
  ASSERT_EQ(own.exit_code, 0) << own.err;

  // Closed as it is accepted: no call of another user reaches a method.
  const std::string refused = "brindle-inspect: UNAVAILABLE: ";
  for (const auto& call : std::vector<std::vector<std::string>>{{"metrics"}, {"config"}, {"logs", "--backlog"}}) {
    SCOPED_TRACE(call[0]);
    auto args = as_nobody;
    args.insert(args.end(), call.begin(), call.end());
    auto run = brindle::testing::run_program("/usr/bin/setpriv", args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with(refused)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A refused call leaves nothing in the log.
  EXPECT_EQ(logs_.records_total(), 1u);
  EXPECT_EQ(logs_.subscribers(), 0u);
}

// Another user's idle connections were kept for ever (about 90 new
// descriptors a second): the user was checked per call only.
TEST_F(InspectorPeerTest, AnotherUsersIdleConnectionIsClosedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  ASSERT_TRUE(start());
  const std::uint16_t port = inspector_->port();
  // The child connects as nobody and says nothing; its status says whether
  // the inspector closed the connection (0) or kept it (1).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    ::_exit(::poll(&p, 1, 5000) == 1 && ::read(fd, &byte, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the inspector kept another user's connection open";
}

// gRPC speaks HTTP/2 only: an HTTP/1.1 request gets no HTTP/1.1 answer,
// and the connection is closed.
TEST_F(InspectorPeerTest, PlainHttpGetsNoHttpAnswer) {
  ASSERT_TRUE(start());
  utils::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(inspector_->port());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));

  std::string answer;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < end) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) closed = true;
    else answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(answer.starts_with("HTTP/")) << answer;
}

}  // namespace
}  // namespace brindle::desktop::devtools::testing
