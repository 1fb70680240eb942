// The engine's descriptor limit, raised in a child whose soft limit was
// lowered first (as a desktop session starts it), so that the test program's
// own limit stays as it was.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/os/descriptor_limit.hpp"

namespace brindle::utils::os {
namespace {

// What the child found, as its exit code.
enum Outcome { kRaised = 0, kCannotLower = 1, kFailed = 2, kWrongBefore = 3, kNotRaised = 4, kSecondChanged = 5 };

int raise_in_child(rlim_t soft) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kCannotLower;
  auto before = raise_descriptor_limit();
  if (!before) return kFailed;
  if (before->soft != soft || before->hard != limit.rlim_max) return kWrongBefore;
  auto now = descriptor_limit();
  if (!now || now->soft != limit.rlim_max || now->hard != limit.rlim_max) return kNotRaised;
  // Once raised, a second call changes nothing and says so.
  auto again = raise_descriptor_limit();
  if (!again || again->soft != limit.rlim_max) return kSecondChanged;
  return kRaised;
}

TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room below it";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(raise_in_child(256));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kRaised);
}

}  // namespace
}  // namespace brindle::utils::os
