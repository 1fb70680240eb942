#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/main_thread_task.hpp"

namespace brindle::desktop::shell {
namespace {

// Runs the default main loop on this thread (as the application's main
// thread does) while `work` runs on another one; work quits the loop.
template <class F>
void with_main_loop(F work) {
  claim_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread other([&] {
    work();
    post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  other.join();
  g_main_loop_unref(loop);
}

TEST(MainThread, PostedWorkRunsOnTheLoopInTheOrderPosted) {
  std::vector<int> ran;
  std::vector<bool> on_main;
  with_main_loop([&] {
    for (int i = 0; i < 3; ++i) {
      post_to_main([&, i] {
        ran.push_back(i);
        on_main.push_back(on_main_thread());
      });
    }
  });
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
}

TEST(MainThread, BlockingCallRunsThereAndReturnsItsValue) {
  int answer = 0;
  with_main_loop([&] { answer = on_main_blocking([] { return on_main_thread() ? 42 : -1; }); });
  EXPECT_EQ(answer, 42);
  // On the main thread itself it runs at once (no loop turns here).
  EXPECT_EQ(on_main_blocking([] { return 7; }), 7);
}

TEST(MainThread, TaskAwaitsTheMainThreadsWorkWithoutHoldingItsWorker) {
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  std::optional<runtime::JoinResult<bool>> outcome;
  with_main_loop([&] {
    auto task = []() -> runtime::Task<bool> { co_return co_await on_main([] { return on_main_thread(); }); };
    outcome = rt.block_on(task());
  });
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(**outcome);
}

}  // namespace
}  // namespace brindle::desktop::shell
