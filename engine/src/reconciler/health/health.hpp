#pragma once
// The stateless health checker: one probe of a running instance per call,
// and the schedule of the next check.
// The rest of the folder (the probes) is reached only through this header.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "manifest/health_check.hpp"
#include "reconciler/state/marker.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/asio.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kHealthTarget = "brindle::reconciler::health";

class HealthChecker {
 public:
  // Runs the configured probe; an error only when the HTTP client cannot be
  // built or an existing log file cannot be opened or read. A probe still
  // running a second past its timeout ends as unhealthy ("Health check timed
  // out after …"). An HTTP or TCP probe with no port to probe (the instance
  // has none, nor does the check) is not run: the health stays unknown.
  runtime::Task<Result<HealthInfo>> check(const ServiceInstance& instance,
                                          const manifest::HealthCheckConfig& config) const;

  bool should_check(const HealthInfo& health, const manifest::HealthCheckConfig& config) const;
  Timestamp calculate_next_check(const manifest::HealthCheckConfig& config) const;

 private:
  using Duration = std::chrono::nanoseconds;

  runtime::Task<Result<HealthStatus>> probe(ServiceInstance instance, manifest::HealthCheckConfig config,
                                            Duration timeout) const;

  runtime::Task<Result<HealthStatus>> check_http(const ServiceInstance& instance, std::optional<std::string> url,
                                                 std::vector<std::uint16_t> expected, Duration timeout) const;
  runtime::Task<HealthStatus> check_tcp(const ServiceInstance& instance, std::optional<std::uint16_t> port,
                                        Duration timeout) const;
  runtime::Task<HealthStatus> check_exec(std::vector<std::string> command, std::int32_t expected_exit_code,
                                         Duration timeout) const;
  runtime::Task<Result<HealthStatus>> check_log_pattern(const ServiceInstance& instance, std::string pattern,
                                                        bool indicates_health) const;
};

}  // namespace brindle::reconciler
