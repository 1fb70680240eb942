#pragma once
// May an unhealthy or failed instance be restarted now? A restart for a
// changed configuration never asks.
#include <chrono>
#include <cstdint>

#include "manifest/restart_config.hpp"
#include "reconciler/state/marker.hpp"

namespace brindle::reconciler {

class PolicyEnforcer {
 public:
  // Reads the clock once; logs its decision.
  bool should_restart(const manifest::RestartConfig& config, const RestartInfo& restart) const;
  // The same decision at a given time.
  bool should_restart_at(const manifest::RestartConfig& config, const RestartInfo& restart, Timestamp now) const;
};

// Whether the policy allows any restart after `restart.count` of them: not
// for mode never, nor once a limited one's attempts are used up. Time plays
// no part.
bool restarts_remain(const manifest::RestartConfig& config, const RestartInfo& restart);

// The wait before the restart that follows `count` restarts: `delay`,
// doubled for each restart made, never more than `max_delay` (an
// unreadable duration counts as its default, 15 s and 5 min).
std::chrono::nanoseconds restart_backoff(const manifest::RestartConfig& config, std::uint32_t count);

// The record after the instance failed at `failed_at` (its process ended, or
// a health check found it unhealthy): no restart before `failed_at` plus the
// back-off its restarts so far have earned, so that each restart waits its
// delay counted from its own failure, the first one too. A later
// `next_eligible` stays. A record the policy restarts no more (mode never, or
// the attempts used up) is returned as it is.
RestartInfo restart_after_failure(const manifest::RestartConfig& config, const RestartInfo& restart,
                                  Timestamp failed_at);

// "2026-03-14 09:26:53.118 UTC": the time form of the policy's log lines.
std::string policy_time_text(Timestamp t);

}  // namespace brindle::reconciler
