/*
 * Decides whether a failed service may start again, and when. restart_after_failure puts the due
 * time into a copy of the restart record, and should_restart_at later holds that time against the
 * clock. Nothing here stores the record or raises its count; both are left to the caller.
 */
#include "reconciler/state/policy.hpp"

#include <algorithm>

#include "utils/log/log.hpp"
#include "utils/text/duration.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "brindle::reconciler::policy";
constexpr auto kFallbackRestartDelay = 15s;
constexpr auto kFallbackRestartMaxDelay = 5min;

// Compares with the room left before adding, since the sum itself could overflow; a wait too long
// ends at the latest time.
Timestamp later_by(Timestamp t, std::chrono::nanoseconds d) { return d > Timestamp::max() - t ? Timestamp::max() : t + d; }

}  // namespace

// Only Limited looks at attempts: with 3, counts 0 to 2 pass and 3 is refused.
bool restarts_remain(const manifest::RestartConfig& config, const RestartInfo& restart) {
  return config.mode != manifest::RestartMode::Never &&
         (config.mode != manifest::RestartMode::Limited || restart.count < config.attempts);
}

// Doubles the delay once per counted restart, up to the cap. With the fallbacks, counts 0 to 4
// give 15, 30, 60, 120 and 240 s; count 5 would give 480 s and is cut to 300 s.
std::chrono::nanoseconds restart_backoff(const manifest::RestartConfig& config, std::uint32_t count) {
  const auto delay = utils::parse_duration(config.delay).value_or(kFallbackRestartDelay);
  const auto max_delay = utils::parse_duration(config.max_delay).value_or(kFallbackRestartMaxDelay);
  auto backoff = delay;
  for (std::uint32_t i = 0; i < count && backoff < max_delay; ++i) {
    backoff = backoff > std::chrono::nanoseconds::max() / 2 ? max_delay : backoff * 2;
  }
  // Also covers a configured delay above the cap, where the loop never runs.
  return std::min(backoff, max_delay);
}

RestartInfo restart_after_failure(const manifest::RestartConfig& config, const RestartInfo& restart,
                                  Timestamp failed_at) {
  RestartInfo judged = restart;
  if (!restarts_remain(config, restart)) return judged;
  const Timestamp due = later_by(failed_at, restart_backoff(config, restart.count));
  // The due time only moves later, so a longer wait already recorded stands.
  if (!judged.next_eligible || *judged.next_eligible < due) judged.next_eligible = due;
  return judged;
}

std::string policy_time_text(Timestamp t) {
  std::string text = utils::format_rfc3339(t);  // ...T...Z
  text[text.find('T')] = ' ';
  text.pop_back();
  return text + " UTC";
}

bool PolicyEnforcer::should_restart(const manifest::RestartConfig& config, const RestartInfo& restart) const {
  return should_restart_at(config, restart, utils::now_utc());
}

bool PolicyEnforcer::should_restart_at(const manifest::RestartConfig& config, const RestartInfo& restart,
                                       Timestamp now) const {
  if (!restarts_remain(config, restart)) {
    log::debug(kTarget, "Restarts not allowed: mode={}, attempts={}/{}", manifest::restart_mode_debug(config.mode),
               restart.count, config.attempts);
    return false;
  }
  // A missing time means no wait, and the exact due moment already counts as eligible.
  if (restart.next_eligible && now < *restart.next_eligible) {
    log::debug(kTarget, "Not eligible for restart until {}", policy_time_text(*restart.next_eligible));
    return false;
  }
  log::info(kTarget, "Service is eligible for restart");
  return true;
}

}  // namespace brindle::reconciler
