/*
 * Waits on one steady timer for a series of deadlines, each computed from the deadline before it
 * and not from the moment the wait ended, so late wakeups do not add up to drift. Both kinds of
 * wait read the stored deadline, suspend, and store its successor only once the tick has counted.
 * The timer and the deadline are shared without a lock, so one wait must end before another
 * begins.
 */
#include "runtime/ticker.hpp"

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/timeout.hpp"

namespace brindle::runtime {

std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period,
                                                         MissedTickPolicy policy) {
  // Guards the division below against a zero period.
  if (period <= std::chrono::steady_clock::duration::zero()) return now;
  const auto next = due + period;
  // Burst may return a time already past; the next wait then completes at once, until the schedule
  // has caught up.
  if (policy == MissedTickPolicy::Burst || now < next) return next;
  // Skip: the first tick of the schedule after now.
  const auto missed = (now - due) / period;  // whole periods since `due`
  // With due at 0 ms, a period of 10 ms and now at 35 ms, missed is 3 and the result 40 ms. At
  // exactly 30 ms it is also 40 ms, strictly after now.
  return due + period * (missed + 1);
}

struct Ticker::Impl {
  Impl(const Executor& ex, Clock::duration p, MissedTickPolicy pol, Clock::time_point first)
      : timer(ex), period(std::max<Clock::duration>(p, std::chrono::milliseconds(1))), policy(pol), next(first) {}

  asio::steady_timer timer;
  Clock::duration period;
  MissedTickPolicy policy;
  Clock::time_point next;
};

Ticker::Ticker(const Executor& ex, Clock::duration period, MissedTickPolicy policy)
    : Ticker(ex, period, policy, Clock::now()) {}

Ticker::Ticker(const Executor& ex, Clock::duration period, MissedTickPolicy policy, Clock::time_point first_tick)
    : impl_(std::make_unique<Impl>(ex, period, policy, first_tick)) {}

Ticker::~Ticker() = default;

Task<Clock::time_point> Ticker::tick() {
  Impl& impl = *impl_;
  const Clock::time_point due = impl.next;
  // Also a due tick goes through the timer, so that tick() always yields.
  impl.timer.expires_at(due);
  // Throws when cancelled, so the deadline below stays as it was.
  co_await impl.timer.async_wait(asio::use_awaitable);
  impl.next = next_tick_deadline(due, Clock::now(), impl.period, impl.policy);
  co_return due;
}

Task<bool> Ticker::tick_unless(const CancelToken& token) {
  Impl& impl = *impl_;
  if (token.is_cancelled()) co_return false;
  const Clock::time_point due = impl.next;
  impl.timer.expires_at(due);
  auto group = asio::experimental::make_parallel_group(impl.timer.async_wait(asio::deferred),
                                                       token.async_wait(impl.timer.get_executor(), asio::deferred));
  auto [order, tick_error, token_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tick_error;
  (void)token_error;
  // Cancelled from outside: both sides were aborted, and the caller unwinds.
  co_await detail::throw_if_cancelled();
  // Index 1 is the token's wait; the second check catches a token cancelled after the timer had
  // already won.
  if (order[0] == 1 || token.is_cancelled()) co_return false;
  impl.next = next_tick_deadline(due, Clock::now(), impl.period, impl.policy);
  co_return true;
}

Clock::time_point Ticker::next_deadline() const { return impl_->next; }
Clock::duration Ticker::period() const { return impl_->period; }
MissedTickPolicy Ticker::policy() const { return impl_->policy; }

}  // namespace brindle::runtime
