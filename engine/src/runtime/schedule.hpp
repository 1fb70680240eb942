#pragma once
// The schedule of a Ticker as a pure function (no Asio), so that it can be
// tested as a table.
#include <chrono>

namespace brindle::runtime {

// What a ticker does with ticks that fell due while its owner was busy.
enum class MissedTickPolicy {
  // One tick is delivered at once; the other missed ticks are skipped, and the
  // next tick is the first one after now on the schedule set by the first tick.
  Skip,
  // Every missed tick is delivered, one per tick() call, at once, until the
  // ticker has caught up; each tick falls due one period after the previous.
  Burst,
};

// The deadline of the tick that follows the one that fell due at `due` and was
// delivered at `now` (now >= due), for a period above zero.
//   Burst: due + period.
//   Skip:  due + period when that is still ahead of now; otherwise the first
//          due + k * period that lies after now.
std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period,
                                                         MissedTickPolicy policy);

}  // namespace brindle::runtime
