#pragma once
// BrindleError: the engine's one error type. Its display texts reach API
// clients (the API picks status codes from their words), so they are fixed.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "error/expected.hpp"

namespace brindle::error {

// An operating-system I/O failure, kept whole inside BrindleError::Io.
struct IoError {
  std::error_code code;
  std::string detail;  // overrides the code's own text when set

  static IoError from_errno(int err, std::string detail = {});
  std::string to_string() const;
};

// A failure of the outgoing HTTP client, before it is wrapped.
struct HttpClientError {
  std::string message;
  std::string to_string() const { return message; }
};

class BrindleError {
 public:
  enum class Kind {
    Io,
    Configuration,
    Manifest,
    Service,
    Process,
    HealthCheck,
    Binary,
    State,
    Platform,
    Network,
    FileSystem,
    Api,
    Serialization,
    ResourceLimit,
    ServiceNotFound,
    InvalidStateTransition,
    Timeout,
    PermissionDenied,
    Template,
    UnsupportedServiceType,
    ServiceControl,
  };

  BrindleError() = default;

  static BrindleError io(IoError e);
  static BrindleError configuration(std::string message) { return {Kind::Configuration, std::move(message)}; }
  static BrindleError manifest(std::string message) { return {Kind::Manifest, std::move(message)}; }
  static BrindleError service(std::string name, std::string message);
  static BrindleError process(std::string message) { return {Kind::Process, std::move(message)}; }
  static BrindleError health_check(std::string name, std::string message);
  static BrindleError binary(std::string message) { return {Kind::Binary, std::move(message)}; }
  static BrindleError state(std::string message) { return {Kind::State, std::move(message)}; }
  static BrindleError platform(std::string message) { return {Kind::Platform, std::move(message)}; }
  static BrindleError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static BrindleError file_system(std::filesystem::path path, std::string message);
  static BrindleError api(std::string message) { return {Kind::Api, std::move(message)}; }
  static BrindleError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  static BrindleError resource_limit(std::string message) { return {Kind::ResourceLimit, std::move(message)}; }
  static BrindleError service_not_found(std::string name);
  static BrindleError invalid_state_transition(std::string message) {
    return {Kind::InvalidStateTransition, std::move(message)};
  }
  static BrindleError timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static BrindleError permission_denied(std::string message) { return {Kind::PermissionDenied, std::move(message)}; }
  static BrindleError template_error(std::string message) { return {Kind::Template, std::move(message)}; }
  static BrindleError unsupported_service_type(std::string service_type, std::vector<std::string> supported);
  static BrindleError service_control(std::string message) { return {Kind::ServiceControl, std::move(message)}; }

  // Conversions from lower-level errors.
  static BrindleError from(IoError e) { return io(std::move(e)); }
  static BrindleError from(HttpClientError e) { return network(std::move(e.message)); }

  Kind kind() const { return kind_; }
  // The variant's message text (for Service/HealthCheck the second field).
  const std::string& message() const { return message_; }
  // Service and HealthCheck: the service; ServiceNotFound: the service;
  // UnsupportedServiceType: the service type.
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::string>& supported() const { return supported_; }
  const IoError& io_error() const { return io_; }

  std::string to_string() const;

 private:
  BrindleError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::Configuration;
  std::string message_;
  std::string name_;
  std::filesystem::path path_;
  std::vector<std::string> supported_;
  IoError io_;
};

// The variant chosen for a context clause (first keyword of the lower-cased clause).
BrindleError::Kind context_kind(std::string_view clause);
// Wraps an error's text behind a context clause: "{clause}: {error}".
BrindleError with_context(std::string_view clause, std::string_view error_text);

template <class T>
concept Displayable = requires(const T& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

}  // namespace brindle::error

namespace brindle {

using error::BrindleError;
template <class T>
using Result = error::Expected<T, BrindleError>;
using error::unexpected;

// ErrorContext: a success passes through, a failure becomes a BrindleError
// "{clause}: {error text}" in the variant chosen by the clause's keywords.
template <class T, class E>
  requires error::Displayable<E>
Result<T> context(error::Expected<T, E> result, std::string_view clause) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
  return unexpected(error::with_context(clause, result.error().to_string()));
}

}  // namespace brindle

template <>
struct fmt::formatter<brindle::BrindleError> : fmt::formatter<std::string_view> {
  auto format(const brindle::BrindleError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
