#pragma once
// Tasks: spawn(executor, task) starts a coroutine as a task of its own (on a
// new strand of the executor's io_context) and returns a TaskHandle.
// - is_finished() tells whether the task has ended.
// - join() waits for its outcome; join_for(limit) waits at most limit. Both
//   are cancellable; cancelling a join does not touch the task.
// - A task that ends with an exception (its failure) is reported by its join
//   as JoinError::Failed with the failure's text; a task that was aborted, or
//   destroyed unfinished when its runtime shut down, as JoinError::Cancelled.
// - Dropping the handle detaches the task: it runs on and ends by itself.
// - abort() cancels the task at its current wait point.
// - A task never runs inside the call that started it: it is posted, so a
//   starter's locks are never held over any of it.
// A handle must not be used after its runtime is gone (it may be destroyed).
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "error/expected.hpp"
#include "runtime/asio.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/timeout.hpp"

namespace brindle::runtime {

struct JoinError {
  enum class Kind {
    Failed,     // the task ended with a failure (an exception escaped it)
    Cancelled,  // the task was aborted, or dropped unfinished at runtime shutdown
    TimedOut,   // join_for: the limit passed first; the task runs on, detached
  };
  Kind kind = Kind::Failed;
  std::string message;

  bool failed() const { return kind == Kind::Failed; }
  bool cancelled() const { return kind == Kind::Cancelled; }
  bool timed_out() const { return kind == Kind::TimedOut; }
  // "task failed: {message}", "task was cancelled", "task did not finish within {limit}".
  std::string to_string() const;
};

template <class T>
using JoinResult = error::Expected<T, JoinError>;

namespace detail {

// A new strand over the io_context (or other executor) underneath ex.
Executor new_strand(const Executor& ex);
// Whether the calling thread is a worker of some Runtime (blocking waits there
// would deadlock the runtime).
bool on_runtime_worker();

// The non-template part of a task's state.
class TaskStateBase : public WaiterCore {
 public:
  explicit TaskStateBase(Executor strand) : strand_(std::move(strand)) {}

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Completes once the task has finished.
  Task<void> until_finished();
  void wait_finished();  // blocks the calling thread
  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  asio::cancellation_slot abort_slot() const { return abort_signal_.slot(); }
  // The JoinError for the exception that ended the task.
  JoinError failure_of(std::exception_ptr error) const;
  // Called when the task's frame is destroyed: marks an unfinished task Cancelled.
  virtual void abandon() = 0;

 protected:
  // Marks the task finished and wakes its joiners. Under mutex_.
  void mark_finished_locked(Completions& done);

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::condition_variable finished_cv_;
  Executor strand_;  // for abort; released when the task finishes
  mutable asio::cancellation_signal abort_signal_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;

  void finish(JoinResult<T> result) {
    Completions done;
    std::lock_guard lock(mutex_);
    if (finished()) return;
    result_.emplace(std::move(result));
    mark_finished_locked(done);
  }

  void abandon() override {
    finish(error::unexpected(JoinError{JoinError::Kind::Cancelled, "the task was dropped before it finished"}));
  }

  // The outcome, moved out; nothing while the task runs.
  std::optional<JoinResult<T>> take() {
    std::lock_guard lock(mutex_);
    if (!finished()) return std::nullopt;
    if (!result_) {
      return JoinResult<T>(error::unexpected(JoinError{JoinError::Kind::Cancelled, "the outcome was already taken"}));
    }
    std::optional<JoinResult<T>> out;
    out.swap(result_);
    return out;
  }

 private:
  std::optional<JoinResult<T>> result_;
};

// The completion handler of a task's co_spawn. It keeps the task's state (and
// with it the abort signal that co_spawn's cancellation machinery lives in)
// alive until the spawned coroutine has entirely finished. Its cancellation
// slot is the abort signal's. It has no associated executor, so co_spawn's
// cancellation handler keeps no executor in the state (a handle may outlive
// the runtime); abort() emits the signal on the task's strand itself.
struct TaskDone {
  using cancellation_slot_type = asio::cancellation_slot;
  std::shared_ptr<TaskStateBase> state;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state->abort_slot(); }
  void operator()(std::exception_ptr) const {}
};

struct AbandonGuard {
  TaskStateBase* state;
  ~AbandonGuard() { state->abandon(); }
};

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> task) {
  AbandonGuard guard{state.get()};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(JoinResult<T>());
    } else {
      T value = co_await std::move(task);
      state->finish(JoinResult<T>(std::move(value)));
    }
  } catch (...) {
    state->finish(error::unexpected(state->failure_of(std::current_exception())));
  }
}

// A task's start, posted to its strand. Run inline by its starter, a task
// ran up to its first wait inside the starter, under whatever lock the
// starter held (and the task might take: a deadlock). Dropped unrun, its
// runtime having shut down first, it marks the task Cancelled as a task
// dropped mid-wait is.
template <class T>
struct TaskStart {
  std::shared_ptr<TaskState<T>> state;
  Task<T> task;
  Executor strand;

  TaskStart(std::shared_ptr<TaskState<T>> s, Task<T> t, Executor e)
      : state(std::move(s)), task(std::move(t)), strand(std::move(e)) {}
  TaskStart(TaskStart&&) noexcept = default;
  TaskStart& operator=(TaskStart&&) = delete;
  ~TaskStart() {
    if (state) state->abandon();
  }

  void operator()() {
    auto started = std::move(state);
    asio::co_spawn(strand, run_task<T>(started, std::move(task)), TaskDone{started});
  }
};

template <class T>
Task<JoinResult<T>> join_state(std::shared_ptr<TaskState<T>> state) {
  if (!state) co_return error::unexpected(JoinError{JoinError::Kind::Cancelled, "the handle holds no task"});
  if (!state->finished()) co_await state->until_finished();
  co_return std::move(*state->take());
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // Whether the handle holds a task.
  explicit operator bool() const { return static_cast<bool>(state_); }
  // Whether the task has ended (an empty handle counts as ended).
  bool is_finished() const { return !state_ || state_->finished(); }

  // Waits for the task's outcome. Consumes the handle.
  Task<JoinResult<T>> join() && { return detail::join_state(std::move(state_)); }

  // Waits at most limit; TimedOut when the task is still running then (it is
  // not aborted). Consumes the handle.
  Task<JoinResult<T>> join_for(Clock::duration limit) && { return join_within(std::move(state_), limit); }

  // Blocks the calling thread until the task ends; for threads outside the
  // runtime (Failed when called on a runtime worker). Consumes the handle.
  JoinResult<T> wait() && {
    auto state = std::move(state_);
    if (!state) return error::unexpected(JoinError{JoinError::Kind::Cancelled, "the handle holds no task"});
    if (!state->finished() && detail::on_runtime_worker()) {
      return error::unexpected(JoinError{JoinError::Kind::Failed, "blocking wait on a runtime worker"});
    }
    state->wait_finished();
    return std::move(*state->take());
  }

  // Cancels the task at its current wait point; its join reports Cancelled.
  void abort() const {
    if (state_) state_->abort();
  }
  // Lets the task run on without a handle.
  void detach() { state_.reset(); }

 private:
  static Task<JoinResult<T>> join_within(std::shared_ptr<detail::TaskState<T>> state, Clock::duration limit) {
    auto outcome = co_await with_timeout(limit, detail::join_state(std::move(state)));
    if (outcome) co_return std::move(*outcome);
    if (outcome.error().timed_out()) {
      co_return error::unexpected(
          JoinError{JoinError::Kind::TimedOut, "task did not finish within " + format_duration(limit)});
    }
    co_return error::unexpected(JoinError{JoinError::Kind::Failed, outcome.error().message});
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts task as a task of its own on ex when ex is a strand (else on a new
// one): many short tasks started together (a cycle's probes) take turns on
// their starter's strand, where each on a strand of its own would wake a
// worker and meet the others at every lock and in the allocator.
template <class T>
TaskHandle<T> spawn_on_strand(const Executor& ex, Task<T> task) {
  const Executor strand = detail::serial_executor(ex);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  asio::post(strand, detail::TaskStart<T>(state, std::move(task), strand));
  return TaskHandle<T>(std::move(state));
}

// Starts task as a task of its own on a new strand of ex's io_context.
template <class T>
TaskHandle<T> spawn(const Executor& ex, Task<T> task) {
  return spawn_on_strand(detail::new_strand(ex), std::move(task));
}

}  // namespace brindle::runtime
