#pragma once
// The developer-tools inspector: a gRPC server (schema brindle.devtools.v1,
// desktop/proto/devtools.proto) on 127.0.0.1 that streams the collector's
// records and answers the configuration and metrics, to programs of this
// user only. It runs on gRPC's own threads, outside the asynchronous
// runtime, and writes no log event of its own.
//
//   auto inspector = devtools::start_inspector({collector, metrics, context.config,
//                                               config::resolved_capability(), instance_dir});
//   if (!inspector) std::fprintf(stderr, "%s\n", inspector.error().c_str());
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/capability.hpp"
#include "config/configuration.hpp"
#include "devtools/application_metrics.hpp"
#include "devtools/log_source.hpp"
#include "error/expected.hpp"

namespace brindle::desktop::devtools {

// The line on standard error when no port binds; the application runs on.
inline constexpr std::string_view kNotStarted = "developer tools inspector not started: {}";

inline constexpr std::uint16_t kPreferredPort = 3033;
// Tried in order when the preferred port does not bind.
inline constexpr std::uint16_t kFirstFallbackPort = 1025;
inline constexpr std::uint16_t kLastFallbackPort = 65535;

// Records a stream holds for a reader that does not keep up; beyond it the
// oldest go, counted in the next record's dropped_before.
inline constexpr std::size_t kStreamQueueCapacity = 4096;

struct InspectorParts {
  // Both outlive the inspector.
  LogSource& logs;
  MetricsSource& metrics;
  const config::ApplicationConfig& config;
  const config::ResolvedCapability& capability;
  // The 0700 run-time directory (the single-instance guard's) that
  // devtools.json is written into.
  std::filesystem::path runtime_directory;
  // The fallback ports; the whole range but in tests.
  std::uint16_t first_fallback_port = kFirstFallbackPort;
  std::uint16_t last_fallback_port = kLastFallbackPort;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual std::uint16_t port() const = 0;
};

// Binds 127.0.0.1 at the preferred port, else the first fallback port that
// binds (never sharing one: no SO_REUSEPORT), serves, and writes
// devtools.json. Fails with the whole kNotStarted line. Destroying the
// inspector ends its streams, stops the server and removes devtools.json.
error::Expected<std::unique_ptr<Inspector>, std::string> start_inspector(InspectorParts parts);

}  // namespace brindle::desktop::devtools
