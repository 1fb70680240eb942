#pragma once
// Ticker: ticks at a fixed period. The first tick falls due at the time given
// (now by default) and later ticks at whole periods after it; ticks missed
// while the owner was busy follow the MissedTickPolicy (schedule.hpp).
// tick() waits for the next tick and returns its due time; a tick() that is
// cancelled consumes no tick. A ticker belongs to one task.
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/schedule.hpp"

namespace brindle::runtime {

class Ticker {
 public:
  Ticker(const Executor& ex, Clock::duration period, MissedTickPolicy policy);
  Ticker(const Executor& ex, Clock::duration period, MissedTickPolicy policy, Clock::time_point first_tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits until the next tick is due and returns its due time.
  Task<Clock::time_point> tick();
  // Waits for the next tick or for the token, whichever comes first: true
  // for the tick. The token wins a tie and consumes no tick. The timer and
  // the token wait side by side in one group: no task, and no exception for
  // the side that loses, on every tick of a loop that runs all day.
  Task<bool> tick_unless(const CancelToken& token);

  Clock::time_point next_deadline() const;
  Clock::duration period() const;
  MissedTickPolicy policy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::runtime
