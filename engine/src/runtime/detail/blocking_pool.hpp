#pragma once
// The Runtime's pool of threads for blocking calls. It starts a thread only
// when a job finds every thread busy (up to its cap) and lets a thread go
// once it has waited kIdleThreadLife without a job, so an idle engine keeps
// none: each thread holds a stack and, once it allocates, a share of the
// allocator's arenas. The life is longer than the engine's own rhythms (a
// cycle every 5 s, health checks every 10 s by default): their bursts of
// file work find threads waiting instead of starting and ending a dozen
// each time. Internal to the runtime.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "runtime/asio.hpp"

namespace brindle::runtime::detail {

class BlockingPool final : public asio::execution_context {
 public:
  using Job = asio::any_completion_handler<void()>;
  static constexpr std::chrono::seconds kIdleThreadLife{60};

  class executor_type {
   public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
      pool_->post(Job(std::forward<F>(f)));
    }

    BlockingPool& pool() const noexcept { return *pool_; }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    BlockingPool* pool_;
  };

  // `max_threads`: at least 1.
  explicit BlockingPool(std::size_t max_threads, std::chrono::nanoseconds idle_life = kIdleThreadLife);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }
  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now (running a job or waiting for one).
  std::size_t threads() const;

  // Runs job on a pool thread; after join() the job is dropped unrun.
  void post(Job job);
  // Waits until every queued job has run and every thread has ended.
  // Idempotent.
  void join();

 private:
  void run_thread();
  // Called with the lock held; false when no thread could be started.
  bool start_thread_locked();

  const std::size_t max_threads_;
  const std::chrono::nanoseconds idle_life_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // a job, or the join, for a waiting thread
  std::condition_variable ended_;  // a thread ended, for join
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  bool joining_ = false;
};

}  // namespace brindle::runtime::detail
