#include "reconciler/health/health.hpp"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/timeout.hpp"
#include "utils/text/duration.hpp"
#include "utils/log/log.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{3};
constexpr std::chrono::seconds kDefaultInterval{10};
constexpr std::chrono::seconds kProbeGrace{1};

std::string_view method_name(const manifest::HealthCheckMethod& method) {
  struct Name {
    std::string_view operator()(const manifest::HealthCheckMethod::Http&) const { return "http"; }
    std::string_view operator()(const manifest::HealthCheckMethod::Tcp&) const { return "tcp"; }
    std::string_view operator()(const manifest::HealthCheckMethod::Exec&) const { return "exec"; }
    std::string_view operator()(const manifest::HealthCheckMethod::LogPattern&) const { return "log_pattern"; }
  };
  return std::visit(Name{}, method.value);
}

constexpr std::string_view kNoPortToProbe = "Health check of service '{}' not run: no port to probe";

// An HTTP or TCP probe of a service that has no port (and a check that names
// none) would only ever fail, and its failures would restart a healthy
// service for as long as it is declared. The health stays unknown; the
// warning comes once per start (the first check, before any was recorded).
HealthStatus no_port_to_probe(const ServiceInstance& instance) {
  if (!instance.status.health.last_check) {
    log::warn(kHealthTarget, kNoPortToProbe, instance.service.name);
  } else {
    log::debug(kHealthTarget, kNoPortToProbe, instance.service.name);
  }
  return HealthStatus::unknown();
}

}  // namespace

runtime::Task<Result<HealthStatus>> HealthChecker::probe(ServiceInstance instance, manifest::HealthCheckConfig config,
                                                         Duration timeout) const {
  const auto& method = config.method.value;
  if (const auto* http = std::get_if<manifest::HealthCheckMethod::Http>(&method)) {
    if (!instance.status.port) co_return no_port_to_probe(instance);
    std::optional<std::string> url;
    if (instance.status.port) url = config.method.http_url(*instance.status.port);
    std::vector<std::uint16_t> expected = http->expected_status.value_or(std::vector<std::uint16_t>{200});
    co_return co_await check_http(instance, std::move(url), std::move(expected), timeout);
  }
  if (const auto* tcp = std::get_if<manifest::HealthCheckMethod::Tcp>(&method)) {
    const auto port = tcp->port ? tcp->port : instance.status.port;
    if (!port) co_return no_port_to_probe(instance);
    co_return co_await check_tcp(instance, port, timeout);
  }
  if (const auto* exec = std::get_if<manifest::HealthCheckMethod::Exec>(&method)) {
    co_return co_await check_exec(exec->command, exec->expected_exit_code.value_or(0), timeout);
  }
  if (const auto* log = std::get_if<manifest::HealthCheckMethod::LogPattern>(&method)) {
    co_return co_await check_log_pattern(instance, log->pattern, log->indicates_health);
  }
  co_return HealthStatus::unknown();
}

runtime::Task<Result<HealthInfo>> HealthChecker::check(const ServiceInstance& instance,
                                                       const manifest::HealthCheckConfig& config) const {
  const Duration timeout = config.timeout_duration().value_or(kDefaultTimeout);
  const auto started = std::chrono::steady_clock::now();

  // Each probe keeps its own timeout; this limit ends one that does not
  // (a log file that reads for ever) as a failed probe, so that its next
  // check is scheduled like any other.
  const Duration limit = timeout > Duration::max() - kProbeGrace ? Duration::max() : timeout + kProbeGrace;
  Result<HealthStatus> outcome = HealthStatus::unknown();
  if (const auto* tcp = std::get_if<manifest::HealthCheckMethod::Tcp>(&config.method.value)) {
    // Bounded by its own deadline: the limit's two tasks and timer cost
    // more than the probe of a local port.
    const auto port = tcp->port ? tcp->port : instance.status.port;
    if (port) {
      outcome = co_await check_tcp(instance, port, timeout);
    } else {
      outcome = no_port_to_probe(instance);
    }
  } else if (const auto* exec = std::get_if<manifest::HealthCheckMethod::Exec>(&config.method.value)) {
    // Bounded by its own timeout from the spawn on: on a loaded machine the
    // limit, counted from before the spawn, would overtake it and answer
    // for a command that had in fact timed out.
    outcome = co_await check_exec(exec->command, exec->expected_exit_code.value_or(0), timeout);
  } else {
    auto probing = probe(instance, config, timeout);
    auto limited = co_await runtime::with_timeout(limit, std::move(probing));
    if (limited) {
      outcome = std::move(limited).value();
    } else if (limited.error().timed_out()) {
      outcome = HealthStatus::unhealthy(fmt::format("Health check timed out after {}", utils::format_duration(limit)));
    } else {
      outcome = unexpected(BrindleError::health_check(instance.service.name, limited.error().to_string()));
    }
  }

  if (log::enabled(log::Level::Debug)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::emit(log::Level::Debug, kHealthTarget, "Health check completed",
              {log::field("service", instance.service.name), log::field("method", method_name(config.method)),
               log::field("elapsed_ms", elapsed.count())});
  }
  if (!outcome) co_return unexpected(std::move(outcome).error());

  HealthInfo info;
  info.status = std::move(outcome).value();
  const std::uint32_t previous = instance.status.health.consecutive_failures;
  info.consecutive_failures =
      info.status.is_unhealthy() ? (previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1) : 0;
  info.last_check = utils::now_utc();
  info.next_check = calculate_next_check(config);
  co_return info;
}

bool HealthChecker::should_check(const HealthInfo& health, const manifest::HealthCheckConfig&) const {
  if (!health.next_check) {
    log::debug(kHealthTarget, "No next_check time set, health check should be performed");
    return true;
  }
  const Timestamp now = utils::now_utc();
  const Timestamp next = *health.next_check;
  if (now >= next) {
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kHealthTarget, "Health check is due",
                {log::field("next_check", utils::format_rfc3339(next)), log::field("now", utils::format_rfc3339(now))});
    }
    return true;
  }
  if (log::enabled(log::Level::Debug)) {
    const auto seconds_until = std::chrono::duration_cast<std::chrono::seconds>(next - now).count();
    log::emit(log::Level::Debug, kHealthTarget, "Health check not yet due",
              {log::field("next_check", utils::format_rfc3339(next)), log::field("now", utils::format_rfc3339(now)),
               log::field("seconds_until", seconds_until)});
  }
  return false;
}

Timestamp HealthChecker::calculate_next_check(const manifest::HealthCheckConfig& config) const {
  const Duration interval = utils::parse_duration(config.interval).value_or(kDefaultInterval);
  const Timestamp now = utils::now_utc();
  // Saturates instead of overflowing for an interval past the last representable time.
  if (interval > Timestamp::max() - now) return Timestamp::max();
  return now + interval;
}

}  // namespace brindle::reconciler
