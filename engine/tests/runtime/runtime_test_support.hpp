#pragma once
// Shared by the runtime tests: a Runtime per test and helpers to run a
// coroutine to its end from the test's thread.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

// ASSERT_TRUE for the body of a Task<void> coroutine (gtest's ASSERT_* use
// `return`, which a coroutine cannot).
#define CO_ASSERT_TRUE(condition)                                  \
  if (!(condition)) {                                              \
    ADD_FAILURE() << "Assertion failed: " #condition;              \
    co_return;                                                     \
  }

namespace brindle::runtime::testing {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // Four workers whatever the machine, so that tasks really run in parallel.
  Runtime rt{RuntimeOptions{4, 4}};

  // Runs the coroutine that make() returns on the runtime and waits for it.
  // make may be a lambda with captures: it outlives the coroutine.
  template <class F>
  auto run(F&& make) {
    auto result = rt.block_on(make());
    if (!result) ADD_FAILURE() << "task ended with: " << result.error().to_string();
    return result;
  }
};

// A list of events appended from any thread.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// GCC 12 mishandles a capturing lambda written inside a co_await expression
// (it is destroyed twice), so tests name their lambdas first:
//   auto queued = [&] { return lock.queued() == 1; };
//   const bool ok = co_await eventually(queued);
// (pred is taken by reference: no copy is made in the co_await expression.)

// Polls pred every millisecond until it holds or the limit passes.
template <class Pred>
Task<bool> eventually(const Pred& pred, Clock::duration limit = 2s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Work that ends after a while: with a value, with a failure, or by
// cancelling a token.
inline Task<int> answer_after(Clock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

inline Task<int> fail_after(Clock::duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("boom");
}

inline Task<void> cancel_after(CancelToken token, Clock::duration d) {
  co_await sleep_for(d);
  token.cancel();
}

inline std::chrono::milliseconds elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace brindle::runtime::testing
