#pragma once
// A one-shot channel: one value from one sender to one receiver.
// - send() delivers the value and wakes the receiver; it fails when the
//   receiver is gone (the value is dropped) or a value was already sent.
// - Dropping the sender without sending wakes the receiver with Closed.
// - recv() waits for the value; it is cancellable, and a cancelled recv()
//   leaves the value (if one comes later) for the next recv().
// For a signal without a payload use OneShot over std::monostate.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/expected.hpp"
#include "runtime/asio.hpp"
#include "runtime/detail/waiter.hpp"

namespace brindle::runtime {

struct SendError {
  enum class Kind { ReceiverGone, AlreadySent };
  Kind kind = Kind::ReceiverGone;
  std::string to_string() const {
    return kind == Kind::ReceiverGone ? "the receiver is gone" : "a value was already sent";
  }
};

struct RecvError {
  std::string to_string() const { return "the sender was dropped without sending"; }
};

namespace detail {

template <class T>
class OneShotCore final : public WaiterCore {
 public:
  error::Expected<void, SendError> send(T value) {
    Completions done;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    if (sender_done_) {
      dropped.emplace(std::move(value));
      return error::unexpected(SendError{SendError::Kind::AlreadySent});
    }
    if (receiver_gone_) {
      dropped.emplace(std::move(value));
      return error::unexpected(SendError{SendError::Kind::ReceiverGone});
    }
    value_.emplace(std::move(value));
    sender_done_ = true;
    complete_all_locked(done);
    return {};
  }

  void drop_sender() {
    Completions done;
    std::lock_guard lock(mutex_);
    if (sender_done_) return;
    sender_done_ = true;
    complete_all_locked(done);
  }

  void drop_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(value_);
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // The value, Closed, or nothing yet.
  std::optional<error::Expected<T, RecvError>> try_take() {
    std::lock_guard lock(mutex_);
    using Outcome = error::Expected<T, RecvError>;
    std::optional<Outcome> out;
    if (value_) {
      out.emplace(std::move(*value_));
      value_.reset();
    } else if (sender_done_) {
      out.emplace(error::unexpected(RecvError{}));
    }
    return out;
  }

  // Completes once a value is there or the sender is gone. (Not a coroutine:
  // the lambda is made here, outside any co_await expression.)
  Task<void> until_ready() {
    auto self = std::static_pointer_cast<OneShotCore>(shared_from_this());
    return suspend([self](Waiter waiter) {
      Completions done;
      std::lock_guard lock(self->mutex_);
      if (self->value_ || self->sender_done_) {
        done.add(std::move(waiter));
      } else {
        self->enqueue_locked(std::move(waiter));
      }
    });
  }

 private:
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotSender() { reset(); }

  // Delivers the value. Fails when the receiver is gone or the sender is empty
  // or already used.
  error::Expected<void, SendError> send(T value) {
    if (!core_) return error::unexpected(SendError{SendError::Kind::AlreadySent});
    auto core = std::move(core_);
    core_.reset();
    return core->send(std::move(value));
  }
  // Whether the receiver is gone (a send would fail).
  bool is_closed() const { return !core_ || core_->receiver_gone(); }

 private:
  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotReceiver() { reset(); }

  // Waits for the value; Closed when the sender was dropped without sending
  // (or the value was already received).
  Task<error::Expected<T, RecvError>> recv() const { return recv_from(core_); }
  // The value, Closed, or nothing when no value has come yet.
  std::optional<error::Expected<T, RecvError>> try_recv() const {
    if (!core_) return std::optional<error::Expected<T, RecvError>>(std::in_place, error::unexpected(RecvError{}));
    return core_->try_take();
  }

 private:
  static Task<error::Expected<T, RecvError>> recv_from(std::shared_ptr<detail::OneShotCore<T>> core) {
    if (!core) co_return error::unexpected(RecvError{});
    for (;;) {
      auto taken = core->try_take();
      if (taken) co_return std::move(*taken);
      co_await core->until_ready();
    }
  }
  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace brindle::runtime
