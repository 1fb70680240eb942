/*
 * Takes one reading of the process's metrics, then another while one extra descriptor and one
 * extra thread exist, and compares the two. Exact differences are expected, so nothing else may
 * open a descriptor or start a thread in between.
 */
#include "devtools/process_metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::devtools {
namespace {

TEST(ProcessMetricsTest, FollowsThisProcesssDescriptorsThreadsAndAge) {
  const auto before = read_process_metrics();
  EXPECT_GT(before.rss_bytes, 0u);
  EXPECT_GT(before.threads, 0u);

  utils::os::UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Lets the millisecond uptime advance, so that the strict comparison below holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto during = read_process_metrics();
  // Must come before the join, as the worker loops until it is set.
  done = true;
  worker.join();

  EXPECT_EQ(during.open_fds, before.open_fds + 1);
  EXPECT_EQ(during.threads, before.threads + 1);
  EXPECT_GT(during.uptime_ms, before.uptime_ms);
}

}  // namespace
}  // namespace brindle::desktop::devtools
