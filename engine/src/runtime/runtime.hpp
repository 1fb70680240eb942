#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// processor core the process may run on, plus a separate pool of threads
// for blocking calls.
//
//   Runtime rt;                               // workers = cores
//   auto handle = rt.spawn(serve());          // a task on a new strand
//   auto outcome = rt.block_on(main_task());  // from a thread outside the runtime
//   co_await run_blocking([] { return read_file(); });  // inside a task
//
// Shutdown (shutdown() or the destructor) stops the workers, waits for the
// blocking calls in progress to return, and destroys every task that has not
// finished, wherever it waits (timers, sockets, the runtime's primitives):
// their guards release, and their joins report Cancelled. Objects that hold
// executors of the runtime (primitives with waiters, tickers, task handles
// that are still used) must not outlive it.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/task.hpp"

namespace brindle::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per core of the affinity mask
  std::size_t blocking_threads = 0;  // 0: the default (see default_blocking_threads)
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor (not a strand: spawn makes one per task).
  Executor executor() const;
  // The blocking pool's executor.
  Executor blocking_executor() const;
  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;

  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    return runtime::spawn(executor(), std::move(task));
  }

  // Runs task on the runtime and blocks the calling thread until it ends.
  // Not for runtime workers (Failed there).
  template <class T>
  JoinResult<T> block_on(Task<T> task) {
    if (detail::on_runtime_worker()) {
      return error::unexpected(JoinError{JoinError::Kind::Failed, "block_on called on a runtime worker"});
    }
    return spawn(std::move(task)).wait();
  }

  // Stops the workers, waits for blocking calls, destroys unfinished tasks.
  // Idempotent; not to be called from a worker of this runtime.
  void shutdown();

  static std::size_t default_worker_threads();
  static std::size_t default_blocking_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The blocking pool for a task running on ex: its Runtime's pool, or a
// process-wide fallback pool for io_contexts that no Runtime owns.
Executor blocking_pool_for(const Executor& ex);
// Hands a job to a blocking pool.
void post_blocking_job(const Executor& pool, asio::any_completion_handler<void()> job);

template <class R>
class BlockingCall final : public WaiterCore {
 public:
  template <class F>
  void run(F& fn) {
    std::optional<ValueOf<R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    Completions done;
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    error_ = error;
    done_ = true;
    complete_all_locked(done);
  }

  // Completes once the call has returned. (Not a coroutine: the lambda is
  // made here, outside any co_await expression.)
  Task<void> until_done() {
    auto self = std::static_pointer_cast<BlockingCall>(shared_from_this());
    return suspend([self](Waiter waiter) {
      Completions done;
      std::lock_guard lock(self->mutex_);
      if (self->done_) {
        done.add(std::move(waiter));
      } else {
        self->enqueue_locked(std::move(waiter));
      }
    });
  }

  ValueOf<R> take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::optional<ValueOf<R>> value_;
  std::exception_ptr error_;
  bool done_ = false;
};

}  // namespace detail

// Runs the blocking call fn() on the blocking pool of the runtime that runs
// the calling task and resumes the caller on its own executor with fn's
// result. An exception from fn is rethrown in the caller (and so becomes the
// task's failure unless a with_timeout or join boundary reports it first).
// When the wait is cancelled the caller unwinds at once; the call itself runs
// to its end on the pool and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F fn) {
  const Executor pool = detail::blocking_pool_for(co_await asio::this_coro::executor);
  auto call = std::make_shared<detail::BlockingCall<R>>();
  detail::post_blocking_job(pool, [call, fn = std::move(fn)]() mutable { call->run(fn); });
  co_await call->until_done();
  if constexpr (std::is_void_v<R>) {
    call->take();
  } else {
    co_return call->take();
  }
}

}  // namespace brindle::runtime
