#pragma once
// May an unhealthy or failed instance be restarted now? A restart for a
// changed configuration never asks.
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

// "2026-03-14 09:26:53.118 UTC": the time form of the policy's log lines.
std::string policy_time_text(Timestamp t);

}  // namespace brindle::reconciler
