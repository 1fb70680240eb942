// The namespaces that stop and discovery tests rely on: a PID namespace with
// the reaping init as PID 1, and a network namespace whose loopback is up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "os_test_helpers.hpp"
#include "support/namespaces.hpp"
#include "utils/os/process_table.hpp"

namespace brindle::os_test {
namespace {

TEST(TestNamespacesTest, OrphansAreReapedAndLoopbackIsUp) {
  BRINDLE_RUN_IN_NAMESPACES();
  ASSERT_TRUE(testing::inside_namespaces());
  EXPECT_EQ(getppid(), 1);

  // A grandchild whose parent is gone ends as a zombie unless PID 1 reaps it.
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    if (fork() == 0) {
      usleep(100 * 1000);
      _exit(0);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  os::LinuxProcessTable table;
  EXPECT_TRUE(wait_until([&] {
    auto snapshot = table.snapshot();
    if (!snapshot) return false;
    for (const auto& p : snapshot->entries())
      if (p.pid != 1 && p.pid != getpid()) return false;
    return true;
  })) << "the orphan was not reaped";

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "loopback is down";
  close(client);
  close(fd);
}

}  // namespace
}  // namespace brindle::os_test
