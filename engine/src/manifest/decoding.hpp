#pragma once
// How the manifest's records are read: one description per record, shared
// by the JSON and the YAML readers. Included by the manifest's sources only.
#include <tuple>

#include "manifest/manifest.hpp"
#include "utils/formats/decode.hpp"
#include "utils/formats/decode_time.hpp"

namespace brindle::manifest {
inline constexpr std::string_view kRestartModeNames[] = {"never", "limited", "always"};
inline constexpr std::string_view kServiceTypeNames[] = {"binary", "static"};
inline constexpr std::string_view kHealthMethodNames[] = {"http", "tcp", "exec", "logpattern"};
}  // namespace brindle::manifest

namespace brindle::utils {

template <>
struct Decode<manifest::RestartMode> {
  static DecodeResult read(const Value& v, manifest::RestartMode& out, Decoder& d) {
    auto idx = read_unit_variant(v, manifest::kRestartModeNames, "RestartMode", d);
    if (!idx) return error::unexpected(std::move(idx).error());
    out = static_cast<manifest::RestartMode>(*idx);
    return {};
  }
};

template <>
struct Record<manifest::RestartConfig> {
  using T = manifest::RestartConfig;
  static constexpr std::string_view name = "RestartConfig";
  static constexpr auto fields = std::tuple{defaulted("mode", &T::mode), defaulted("attempts", &T::attempts),
                                            defaulted("delay", &T::delay), defaulted("max_delay", &T::max_delay)};
};

template <>
struct Record<manifest::ResourceConfig> {
  using T = manifest::ResourceConfig;
  static constexpr std::string_view name = "ResourceConfig";
  static constexpr auto fields =
      std::tuple{optional("memory", &T::memory), optional("cpu", &T::cpu), optional("disk", &T::disk)};
};

template <>
struct Record<manifest::HealthCheckMethod::Http> {
  using T = manifest::HealthCheckMethod::Http;
  static constexpr std::string_view name = "Http";
  static constexpr auto fields =
      std::tuple{required("endpoint", &T::endpoint), optional("expected_status", &T::expected_status)};
};

template <>
struct Record<manifest::HealthCheckMethod::Tcp> {
  using T = manifest::HealthCheckMethod::Tcp;
  static constexpr std::string_view name = "Tcp";
  static constexpr auto fields = std::tuple{optional("port", &T::port)};
};

template <>
struct Record<manifest::HealthCheckMethod::Exec> {
  using T = manifest::HealthCheckMethod::Exec;
  static constexpr std::string_view name = "Exec";
  static constexpr auto fields =
      std::tuple{required("command", &T::command), optional("expected_exit_code", &T::expected_exit_code)};
};

template <>
struct Record<manifest::HealthCheckMethod::LogPattern> {
  using T = manifest::HealthCheckMethod::LogPattern;
  static constexpr std::string_view name = "LogPattern";
  static constexpr auto fields =
      std::tuple{required("pattern", &T::pattern), defaulted("indicates_health", &T::indicates_health)};
};

template <>
struct Record<manifest::HealthCheckConfig> {
  using T = manifest::HealthCheckConfig;
  static constexpr std::string_view name = "HealthCheckConfig";
  static constexpr auto fields = std::tuple{defaulted("delay", &T::delay), defaulted("interval", &T::interval),
                                            defaulted("timeout", &T::timeout), defaulted("retries", &T::retries)};
  static DecodeResult flatten(T& out, MemberList rest, Decoder& d, Mark mark) {
    return read_tagged(rest, out.method.value, "method", manifest::kHealthMethodNames, d, mark);
  }
};

template <>
struct Record<manifest::ServiceConfig::Binary> {
  using T = manifest::ServiceConfig::Binary;
  static constexpr std::string_view name = "Binary";
  static constexpr auto fields = std::tuple{optional("port", &T::port), optional("binary", &T::binary),
                                            defaulted("env", &T::env), defaulted("args", &T::args)};
};

template <>
struct Record<manifest::ServiceConfig::Static> {
  using T = manifest::ServiceConfig::Static;
  static constexpr std::string_view name = "Static";
  static constexpr auto fields =
      std::tuple{required("port", &T::port), defaulted("root_path", &T::root_path),
                 defaulted("index_file", &T::index_file), defaulted("spa_mode", &T::spa_mode),
                 defaulted("runtime_config", &T::runtime_config)};
};

template <>
struct Record<manifest::ServiceVariant> {
  using T = manifest::ServiceVariant;
  static constexpr std::string_view name = "ServiceVariant";
  static constexpr auto fields =
      std::tuple{optional("source", &T::source), optional("resources", &T::resources),
                 optional("health_check", &T::health_check), optional("restart", &T::restart)};
  // A type-specific part that cannot be read leaves the variant without one.
  static DecodeResult flatten(T& out, MemberList rest, Decoder& d, Mark mark) {
    manifest::ServiceConfig config;
    if (read_tagged(rest, config.value, "type", manifest::kServiceTypeNames, d, mark)) out.config = std::move(config);
    return {};
  }
};

template <>
struct Record<manifest::Service> {
  using T = manifest::Service;
  static constexpr std::string_view name = "Service";
  static constexpr auto fields =
      std::tuple{defaulted("name", &T::name),
                 required("label", &T::label),
                 optional("description", &T::description),
                 required("source", &T::source),
                 defaulted("resources", &T::resources),
                 defaulted("health_check", &T::health_check),
                 defaulted("restart", &T::restart),
                 defaulted("shutdown_timeout", &T::shutdown_timeout),
                 optional("variants", &T::variants)};
  static DecodeResult flatten(T& out, MemberList rest, Decoder& d, Mark mark) {
    return read_tagged(rest, out.config.value, "type", manifest::kServiceTypeNames, d, mark);
  }
};

template <>
struct Record<manifest::Manifest> {
  using T = manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{required("version", &T::version), required("services", &T::services),
                                            optional("source", &T::source), optional("applied_at", &T::applied_at)};
};

}  // namespace brindle::utils
