#pragma once
// Timeouts, a fair two-way select and sleeping.
//
// with_timeout(limit, op) runs op and a timer as a parallel group
// (experimental::make_parallel_group with wait_for_one): the first to finish
// cancels the other, and the group waits until both have ended. When the
// timer wins, op is cancelled at its current wait point and unwinds, releasing
// the locks and permits it holds, before with_timeout returns. A failure
// (exception) inside op ends the group at once and is returned as a value; it
// is never mistaken for a timeout. (awaitable_operators::operator|| is not used
// for this reason.)
//
// select(a, b) waits for whichever of two operations finishes first and
// cancels the other. Neither side has priority: the order in which the two
// are started is chosen at random, so when both are ready at once either may
// win.
//
// Both run their operations on the caller's strand, so the operations of one
// task interleave at their wait points but never run at the same time.
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "error/expected.hpp"
#include "runtime/asio.hpp"
#include "runtime/cancel_token.hpp"

namespace brindle::runtime {

// The text of a duration in its short form: "100ms", "10s", "1.5s".
std::string format_duration(Clock::duration d);

struct TimeoutError {
  enum class Kind { TimedOut, Failed };
  Kind kind = Kind::TimedOut;
  Clock::duration limit{};
  std::string message;  // Failed: the failure's text

  static TimeoutError timed_out_after(Clock::duration limit) { return {Kind::TimedOut, limit, {}}; }
  static TimeoutError failed(std::string message) { return {Kind::Failed, {}, std::move(message)}; }
  bool timed_out() const { return kind == Kind::TimedOut; }
  // "timed out after 100ms", "failed: {message}".
  std::string to_string() const;
};

template <class T>
using TimeoutResult = error::Expected<T, TimeoutError>;

// void becomes std::monostate, for results held in variants.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Suspends the caller for the duration (or until the time point).
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

namespace detail {

// The executor the parts of a combinator run on: the caller's own when it is a
// strand, else a new strand over it.
Executor serial_executor(const Executor& ex);
// The text of a failure carried by an exception.
std::string describe_failure(std::exception_ptr error);
// A fair coin, for select.
bool coin_flip();

// Rethrows operation_aborted when the calling coroutine has been cancelled, so
// that a combinator cancelled from outside keeps unwinding instead of
// returning a result.
Task<void> throw_if_cancelled();

// Runs op, a timer of `limit` and the token's wait as one group and returns
// which finished first: 0 op, 1 the limit, 2 the token (also when the token
// was cancelled by the time op lost to the limit).
Task<std::size_t> race_limit_and_token(Executor ex, Task<void> op, Clock::duration limit, CancelToken token);

template <class T>
struct Outcome {
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
};

// Runs op and stores its value or its exception in *out.
template <class T>
Task<void> capture(Task<T> op, Outcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out->value.emplace();
    } else {
      T value = co_await std::move(op);
      out->value.emplace(std::move(value));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
}

}  // namespace detail

// Runs op with a time limit. TimedOut when the limit passes first (op has been
// cancelled and has unwound by then), Failed when op ends with an exception,
// else op's value.
template <class T>
Task<TimeoutResult<T>> with_timeout(Clock::duration limit, Task<T> op) {
  const Executor ex = detail::serial_executor(co_await asio::this_coro::executor);
  detail::Outcome<T> outcome;
  // The group is a named local: it must live until its operations have ended.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::capture(std::move(op), &outcome), asio::deferred),
      asio::co_spawn(ex, sleep_for(limit), asio::deferred));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await detail::throw_if_cancelled();
  if (std::get<0>(result)[0] == 1) co_return error::unexpected(TimeoutError::timed_out_after(limit));
  if (outcome.error) co_return error::unexpected(TimeoutError::failed(detail::describe_failure(outcome.error)));
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<T>();
  } else {
    co_return TimeoutResult<T>(std::move(*outcome.value));
  }
}

// with_timeout for an operation that a token may also end: nothing when
// the token came first. One group of op, a timer and the token's wait, where
// a select of the token and with_timeout would run four tasks and end two in
// exceptions each time.
template <class T>
Task<std::optional<TimeoutResult<T>>> with_timeout_unless(CancelToken token, Clock::duration limit, Task<T> op) {
  const Executor ex = detail::serial_executor(co_await asio::this_coro::executor);
  detail::Outcome<T> outcome;
  auto race = detail::race_limit_and_token(ex, detail::capture(std::move(op), &outcome), limit, std::move(token));
  const std::size_t first = co_await std::move(race);
  if (first == 2) co_return std::nullopt;
  if (first == 1) co_return TimeoutResult<T>(error::unexpected(TimeoutError::timed_out_after(limit)));
  if (outcome.error) co_return TimeoutResult<T>(error::unexpected(TimeoutError::failed(detail::describe_failure(outcome.error))));
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<T>();
  } else {
    co_return TimeoutResult<T>(std::move(*outcome.value));
  }
}

// Waits for the first of a and b to finish and cancels the other. The result
// holds the winner's value at its index (0 for a, 1 for b; void becomes
// std::monostate). When the winner ended with an exception, select rethrows it.
template <class A, class B>
Task<std::variant<ValueOf<A>, ValueOf<B>>> select(Task<A> a, Task<B> b) {
  using Result = std::variant<ValueOf<A>, ValueOf<B>>;
  const Executor ex = detail::serial_executor(co_await asio::this_coro::executor);
  detail::Outcome<A> outcome_a;
  detail::Outcome<B> outcome_b;
  std::size_t winner = 0;
  if (detail::coin_flip()) {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::capture(std::move(a), &outcome_a), asio::deferred),
        asio::co_spawn(ex, detail::capture(std::move(b), &outcome_b), asio::deferred));
    auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    winner = std::get<0>(result)[0];
  } else {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::capture(std::move(b), &outcome_b), asio::deferred),
        asio::co_spawn(ex, detail::capture(std::move(a), &outcome_a), asio::deferred));
    auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    winner = 1 - std::get<0>(result)[0];
  }
  co_await detail::throw_if_cancelled();
  if (winner == 0) {
    if (outcome_a.error) std::rethrow_exception(outcome_a.error);
    co_return Result(std::in_place_index<0>, std::move(*outcome_a.value));
  }
  if (outcome_b.error) std::rethrow_exception(outcome_b.error);
  co_return Result(std::in_place_index<1>, std::move(*outcome_b.value));
}

}  // namespace brindle::runtime
