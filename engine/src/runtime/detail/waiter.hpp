#pragma once
// The machinery shared by every primitive of the runtime: a suspended
// operation (Waiter), the shared state that queues waiters (WaiterCore), and
// the initiation that suspends a coroutine until its waiter is completed.
//
// Rules every primitive follows:
// - A waiter is completed through its handler's associated executor (posted),
//   never inline and never while a core's mutex is held.
// - A waiter whose operation is cancelled (its cancellation slot is emitted) is
//   removed from its queue and completed with operation_aborted; a cancellation
//   that arrives after the waiter was completed does nothing.
// - When a Runtime shuts down, the waiters of its tasks that are still queued
//   are destroyed (their coroutine frames with them), as Asio destroys the
//   handlers still queued in an io_context.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/asio.hpp"

namespace brindle::runtime::detail {

using ErrorCode = boost::system::error_code;
using WaitHandler = asio::any_completion_handler<void(ErrorCode)>;

// One suspended operation: its type-erased completion handler and the
// handler's executor, on which the completion is posted. The executor is held
// with tracked work, so that the handler's io_context does not run out of work
// while the operation waits.
class Waiter {
 public:
  Waiter() = default;
  Waiter(WaitHandler handler, Executor executor);
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;
  ~Waiter() = default;

  explicit operator bool() const { return static_cast<bool>(handler_); }
  asio::cancellation_slot slot() const;
  // The execution context of the handler's executor.
  asio::execution_context* context() const { return context_; }

  // Posts the completion to the handler's executor.
  void complete(ErrorCode ec) &&;

 private:
  WaitHandler handler_;
  Executor executor_;
  asio::execution_context* context_ = nullptr;
};

// Handlers of the runtime's operations come from coroutines (use_awaitable),
// whose executor is an any_io_executor. A handler without one would be
// completed on Asio's system executor, a second thread pool: refused.
template <class Handler>
Waiter make_waiter(Handler&& handler) {
  static_assert(!requires {
    typename asio::associated_executor<std::decay_t<Handler>>::asio_associated_executor_is_unspecialised;
  }, "the handler has no executor of its own: name one (make_waiter(handler, ex))");
  auto ex = asio::get_associated_executor(handler);
  static_assert(std::is_convertible_v<decltype(ex), Executor>, "the handler's executor must be an io executor");
  Executor executor(std::move(ex));
  return Waiter(WaitHandler(std::forward<Handler>(handler)), std::move(executor));
}

// The handler's own executor, else `fallback`.
template <class Handler>
Waiter make_waiter(Handler&& handler, const Executor& fallback) {
  Executor executor = asio::get_associated_executor(handler, fallback);
  return Waiter(WaitHandler(std::forward<Handler>(handler)), std::move(executor));
}

// Completions gathered while a core's mutex is held and posted after it is
// released (run() or the destructor).
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() { run(); }

  void add(Waiter waiter, ErrorCode ec = {}) { items_.emplace_back(std::move(waiter), ec); }
  void run();

 private:
  std::vector<std::pair<Waiter, ErrorCode>> items_;
};

// Base of the shared state of every primitive: a mutex and a FIFO list of
// waiters. Always owned by a std::shared_ptr (cancellation handlers keep a weak
// reference to it).
class WaiterCore : public std::enable_shared_from_this<WaiterCore> {
 public:
  WaiterCore();
  virtual ~WaiterCore();
  WaiterCore(const WaiterCore&) = delete;
  WaiterCore& operator=(const WaiterCore&) = delete;

  // Destroys, without completing them, the queued waiters of every core whose
  // handlers belong to context. Called by the Runtime at shutdown, once its
  // threads have stopped and before its io_context is destroyed.
  static void destroy_waiters_of(asio::execution_context& context);

  // Called by a waiter's cancellation handler.
  void cancel(std::uint64_t id);

 protected:
  struct Entry {
    std::uint64_t id;
    std::size_t amount;  // what the waiter asks for (permits); unused by most cores
    Waiter waiter;
  };

  // Appends a waiter and connects its cancellation slot. Under mutex_.
  void enqueue_locked(Waiter waiter, std::size_t amount = 0);
  // Moves every queued waiter into done, completed with ec. Under mutex_.
  void complete_all_locked(Completions& done, ErrorCode ec = {});
  // Called under mutex_ after a cancelled waiter has been removed: a core whose
  // head waiter can hold back the others (the semaphore) grants what it can.
  virtual void after_cancel_locked(Completions& done);

  mutable std::mutex mutex_;
  std::list<Entry> waiters_;

 private:
  std::uint64_t next_id_ = 1;
  // Links of the process-wide registry of cores (guarded by its mutex).
  WaiterCore* registry_prev_ = nullptr;
  WaiterCore* registry_next_ = nullptr;
  friend struct Registry;
};

// GCC 12 destroys a capturing lambda written inside a co_await expression
// twice (the captured shared_ptr is released early). So suspend() is called
// only from ordinary functions that return its awaitable; a coroutine awaits
// that function's result, never suspend([...]{...}) itself. The same holds
// for any capturing lambda in a coroutine: name it outside the co_await.
//
// Suspends the calling coroutine until its waiter is completed. start(Waiter)
// is called once the coroutine is suspended, on the coroutine's executor, and
// must hand the waiter to a core (or complete it). Completion with an error
// (operation_aborted on cancellation) is thrown as boost::system::system_error:
// that is how Asio unwinds a cancelled coroutine.
template <class Start>
Task<void> suspend(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      [start = std::move(start)](auto handler) mutable { start(make_waiter(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace brindle::runtime::detail
