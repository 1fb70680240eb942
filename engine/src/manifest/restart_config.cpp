#include "manifest/restart_config.hpp"

#include <fmt/format.h>

#include "utils/text/duration.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::manifest {

std::string_view restart_mode_text(RestartMode mode) {
  switch (mode) {
    case RestartMode::Never: return "never";
    case RestartMode::Limited: return "limited";
    case RestartMode::Always: return "always";
  }
  return "limited";
}

std::string_view restart_mode_debug(RestartMode mode) {
  switch (mode) {
    case RestartMode::Never: return "Never";
    case RestartMode::Limited: return "Limited";
    case RestartMode::Always: return "Always";
  }
  return "Limited";
}

std::string default_restart_delay() { return "15s"; }
std::string default_restart_max_delay() { return "5m"; }

Result<void> RestartConfig::validate() const {
  auto delay_ok = context(utils::parse_duration(delay), fmt::format("Invalid restart delay configuration '{}'", delay));
  if (!delay_ok) return unexpected(std::move(delay_ok).error());
  auto max_ok =
      context(utils::parse_duration(max_delay), fmt::format("Invalid restart max_delay configuration '{}'", max_delay));
  if (!max_ok) return unexpected(std::move(max_ok).error());
  return {};
}

void write_json(utils::JsonWriter& w, const RestartConfig& r) {
  w.begin_object();
  w.field("mode", restart_mode_text(r.mode));
  w.field("attempts", r.attempts);
  w.field("delay", r.delay);
  w.field("max_delay", r.max_delay);
  w.end_object();
}

}  // namespace brindle::manifest
