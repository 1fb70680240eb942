#include "runtime/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace brindle::runtime {

std::string JoinError::to_string() const {
  switch (kind) {
    case Kind::Failed:
      return "task failed: " + message;
    case Kind::Cancelled:
      return "task was cancelled";
    case Kind::TimedOut:
      return message.empty() ? "task did not finish in time" : message;
  }
  return message;
}

namespace detail {

Executor new_strand(const Executor& ex) {
  Executor base = ex;
  for (;;) {
    if (auto* s = base.target<asio::strand<asio::io_context::executor_type>>()) {
      return asio::make_strand(s->get_inner_executor());
    }
    if (auto* s = base.target<asio::strand<Executor>>()) {
      Executor inner = s->get_inner_executor();
      base = std::move(inner);
      continue;
    }
    if (auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(base);
  }
}

Task<void> TaskStateBase::until_finished() {
  auto self = std::static_pointer_cast<TaskStateBase>(shared_from_this());
  return suspend([self](Waiter waiter) {
    Completions done;
    std::lock_guard lock(self->mutex_);
    if (self->finished()) {
      done.add(std::move(waiter));
    } else {
      self->enqueue_locked(std::move(waiter));
    }
  });
}

void TaskStateBase::mark_finished_locked(Completions& done) {
  finished_.store(true, std::memory_order_release);
  complete_all_locked(done);
  finished_cv_.notify_all();
  // The strand refers to the runtime's io_context: released now, so that a
  // handle kept after the runtime is gone holds nothing of it.
  strand_ = Executor();
}

void TaskStateBase::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished(); });
}

void TaskStateBase::abort() {
  Executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished()) return;
    abort_requested_.store(true, std::memory_order_release);
    strand = strand_;
  }
  // The signal is emitted on the task's strand, where the task runs.
  auto self = std::static_pointer_cast<TaskStateBase>(shared_from_this());
  asio::post(strand, [self] {
    if (!self->finished()) self->abort_signal_.emit(asio::cancellation_type::terminal);
  });
}

JoinError TaskStateBase::failure_of(std::exception_ptr error) const {
  if (abort_requested()) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return JoinError{JoinError::Kind::Cancelled, "aborted"};
    } catch (...) {
    }
  }
  return JoinError{JoinError::Kind::Failed, describe_failure(error)};
}

}  // namespace detail
}  // namespace brindle::runtime
