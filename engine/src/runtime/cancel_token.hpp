#pragma once
// CancelToken: a broadcast cancellation flag. Copies are clones that share one
// state; cancel() on any clone marks it cancelled for good and wakes every
// task waiting in wait(). A wait is itself cancellable (so it can be one side
// of a select).
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/detail/waiter.hpp"

namespace brindle::runtime {

namespace detail {

class CancelCore final : public WaiterCore {
 public:
  void cancel();
  bool is_cancelled() const;
  void start_wait(Waiter waiter);

 private:
  bool cancelled_ = false;
};

}  // namespace detail

class CancelToken {
 public:
  // A new, uncancelled token.
  CancelToken() : core_(std::make_shared<detail::CancelCore>()) {}

  // Cancels the token: every current and later wait() completes.
  void cancel() const { core_->cancel(); }
  bool is_cancelled() const { return core_->is_cancelled(); }
  // Completes once the token is cancelled (at once when it already is).
  Task<void> wait() const;
  // The same wait as an operation of a parallel group: cancelled by the
  // group, it completes with operation_aborted as a value, not as an
  // exception unwinding a coroutine of its own. A group's handler has no
  // executor of its own: the completion goes to `ex`, never to Asio's
  // system executor (a thread pool of its own beside the runtime).
  template <class CompletionToken>
  auto async_wait(const Executor& ex, CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(detail::ErrorCode)>(
        [core = core_, ex](auto handler) { core->start_wait(detail::make_waiter(std::move(handler), ex)); }, token);
  }

  // Whether two tokens are clones of one another.
  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::CancelCore> core_;
};

}  // namespace brindle::runtime
