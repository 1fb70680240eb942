#include "reconciler/state/policy.hpp"

#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {
constexpr std::string_view kTarget = "brindle::reconciler::policy";
}  // namespace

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
  using manifest::RestartMode;
  if (config.mode == RestartMode::Never || (config.mode == RestartMode::Limited && restart.count >= config.attempts)) {
    log::debug(kTarget, "Restarts not allowed: mode={}, attempts={}/{}", manifest::restart_mode_debug(config.mode),
               restart.count, config.attempts);
    return false;
  }
  if (restart.next_eligible && now < *restart.next_eligible) {
    log::debug(kTarget, "Not eligible for restart until {}", policy_time_text(*restart.next_eligible));
    return false;
  }
  log::info(kTarget, "Service is eligible for restart");
  return true;
}

}  // namespace brindle::reconciler
