#pragma once
// How a running instance is probed, and when.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/expected.hpp"
#include "utils/text/duration.hpp"

namespace brindle::utils {
class JsonWriter;
}

namespace brindle::manifest {

struct HealthCheckMethod {
  struct Http {
    std::string endpoint;
    std::optional<std::vector<std::uint16_t>> expected_status;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Tcp {
    std::optional<std::uint16_t> port;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct Exec {
    std::vector<std::string> command;
    std::optional<std::int32_t> expected_exit_code;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct LogPattern {
    std::string pattern;
    bool indicates_health = true;
    friend bool operator==(const LogPattern&, const LogPattern&) = default;
  };

  std::variant<Http, Tcp, Exec, LogPattern> value = Http{"/health", std::nullopt};

  // "http://localhost:{port}{endpoint}" for Http (endpoint as stored), else nothing.
  std::optional<std::string> http_url(std::uint16_t port) const;

  friend bool operator==(const HealthCheckMethod&, const HealthCheckMethod&) = default;
};

struct HealthCheckConfig {
  HealthCheckMethod method;
  std::string delay = "0s";
  std::string interval = "10s";
  std::string timeout = "3s";
  std::uint32_t retries = 3;

  error::Expected<std::chrono::nanoseconds, utils::DurationError> delay_duration() const {
    return utils::parse_duration(delay);
  }
  error::Expected<std::chrono::nanoseconds, utils::DurationError> timeout_duration() const {
    return utils::parse_duration(timeout);
  }

  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

void write_json(utils::JsonWriter& w, const HealthCheckConfig& h);

}  // namespace brindle::manifest
