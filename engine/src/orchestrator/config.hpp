#pragma once
// The engine's settings, its status report and the per-run secret.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "reconciler/state/types.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/time.hpp"

namespace brindle::orchestrator {

// The engine version: the status report and the template variable
// OrchestratorVersion.
inline constexpr std::string_view kEngineVersion = "0.1.0";
// What every caller uses when no LAN address can be found.
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

using DurationResult = error::Expected<std::chrono::nanoseconds, utils::DurationError>;

struct OrchestratorConfig {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::string reconcile_interval = "5s";
  std::string manifest_refresh_interval = "5m";  // under one whole second: no refresh loop
  std::string ip_check_interval = "5s";          // under one whole second: no LAN-address loop
  std::string forced_shutdown_timeout = "30s";
  std::size_t max_parallel_downloads = 3;

  // The defaults, with the per-user directories of "brindle".
  static OrchestratorConfig defaults();

  // Only parse: each caller chooses its own fallback.
  DurationResult manifest_refresh_interval_duration() const;
  DurationResult ip_check_interval_duration() const;
};

// $XDG_DATA_HOME (absolute only), else $HOME/.local/share, then "brindle";
// "./data" without a home directory.
std::filesystem::path default_data_dir();
// $XDG_CACHE_HOME (absolute only), else $HOME/.cache, then "brindle";
// "./cache" without a home directory.
std::filesystem::path default_cache_dir();
// $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// A random version-4 UUID, lower-case and hyphenated; never stored.
std::string generate_transient_secret();

enum class OrchestratorStatusEnum { Running, Stopped };

struct HostInfo {
  std::string platform;
  std::string arch;
  std::string lan_ip;
};

struct OrchestratorStatus {
  OrchestratorStatusEnum status = OrchestratorStatusEnum::Stopped;
  std::string version;
  utils::Timestamp started_at;
  HostInfo host;
  reconciler::ReconcilerStatus reconciler;
  bool manifest_refresh_enabled = false;
  std::optional<utils::Timestamp> last_manifest_refresh_at;
  std::optional<utils::Timestamp> next_manifest_refresh_at;
};

// "running" or "stopped".
std::string_view orchestrator_status_text(OrchestratorStatusEnum status);

// Compact JSON, keys in field order, absent times as null.
std::string to_json(const OrchestratorStatus& status);

}  // namespace brindle::orchestrator
