#pragma once
// The reconciler's settings, copied from the orchestrator's configuration,
// and the check that runs before anything of the reconciler is built.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/text/duration.hpp"

namespace brindle::reconciler {

struct ReconcilerConfig {
  std::string reconcile_interval;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::size_t max_parallel_downloads = 0;  // service actions at once in one cycle
  std::string forced_shutdown_timeout;

  // Only parse: each caller chooses its own fallback.
  error::Expected<std::chrono::nanoseconds, utils::DurationError> reconcile_interval_duration() const;
  error::Expected<std::chrono::nanoseconds, utils::DurationError> forced_shutdown_timeout_duration() const;

  // Durations, the action limit, then both directories created when missing
  // and proven writable with a probe file (on the blocking pool). Stops at
  // the first failure and undoes nothing. Works on a copy of the record.
  runtime::Task<Result<void>> validate() const;
  // The same, except that a probe write that finds the disk or the quota
  // full (ENOSPC, EDQUOT) does not fail: a full disk passes, and services
  // that run meanwhile must not go unsupervised. Its text ("Data directory
  // is not writable: ...") then comes back instead.
  runtime::Task<Result<std::optional<std::string>>> validate_allowing_full_disk() const;
  // Only the two probes: the text of the first that fails, or nothing.
  runtime::Task<std::optional<std::string>> probe_writes() const;
};

// "ReconcilerConfig { reconcile_interval: \"5s\", data_dir: ..., ... }".
std::string debug_string(const ReconcilerConfig& config);

}  // namespace brindle::reconciler

template <>
struct fmt::formatter<brindle::reconciler::ReconcilerConfig> : fmt::formatter<std::string_view> {
  auto format(const brindle::reconciler::ReconcilerConfig& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindle::reconciler::debug_string(c), ctx);
  }
};
