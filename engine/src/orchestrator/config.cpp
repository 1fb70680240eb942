#include "orchestrator/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "utils/formats/json_writer.hpp"
#include "utils/text/text.hpp"

namespace brindle::orchestrator {
namespace {

constexpr std::string_view kAppName = "brindle";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // Relative values are ignored, as the base-directory rules say.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::filesystem::path user_dir(const char* xdg_variable, const char* below_home, const char* fallback) {
  if (auto base = absolute_env(xdg_variable)) return *base / kAppName;
  if (auto home = home_dir()) return *home / below_home / kAppName;
  return std::filesystem::path(".") / fallback;
}

void write_optional_time(utils::JsonWriter& w, std::string_view key, const std::optional<utils::Timestamp>& t) {
  if (t) {
    w.field(key, utils::format_rfc3339(*t));
  } else {
    w.key(key).null();
  }
}

}  // namespace

OrchestratorConfig OrchestratorConfig::defaults() {
  OrchestratorConfig config;
  config.data_dir = default_data_dir();
  config.cache_dir = default_cache_dir();
  return config;
}

DurationResult OrchestratorConfig::manifest_refresh_interval_duration() const {
  return utils::parse_duration(manifest_refresh_interval);
}

DurationResult OrchestratorConfig::ip_check_interval_duration() const {
  return utils::parse_duration(ip_check_interval);
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path default_data_dir() { return user_dir("XDG_DATA_HOME", ".local/share", "data"); }

std::filesystem::path default_cache_dir() { return user_dir("XDG_CACHE_HOME", ".cache", "cache"); }

std::string generate_transient_secret() { return utils::uuid_v4(); }

std::string_view orchestrator_status_text(OrchestratorStatusEnum status) {
  return status == OrchestratorStatusEnum::Running ? "running" : "stopped";
}

std::string to_json(const OrchestratorStatus& s) {
  utils::JsonWriter w;
  w.begin_object();
  w.field("status", orchestrator_status_text(s.status));
  w.field("version", s.version);
  w.field("started_at", utils::format_rfc3339(s.started_at));
  w.key("host").begin_object();
  w.field("platform", s.host.platform);
  w.field("arch", s.host.arch);
  w.field("lan_ip", s.host.lan_ip);
  w.end_object();
  w.key("reconciler");
  reconciler::write_json(w, s.reconciler);
  w.field("manifest_refresh_enabled", s.manifest_refresh_enabled);
  write_optional_time(w, "last_manifest_refresh_at", s.last_manifest_refresh_at);
  write_optional_time(w, "next_manifest_refresh_at", s.next_manifest_refresh_at);
  w.end_object();
  return w.take();
}

}  // namespace brindle::orchestrator
