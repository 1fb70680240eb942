#include "error/error.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "error/utf8.hpp"

namespace brindle::error {

IoError IoError::from_errno(int err, std::string detail) {
  return IoError{std::error_code(err, std::generic_category()), std::move(detail)};
}

std::string IoError::to_string() const {
  if (!detail.empty()) return detail;
  return fmt::format("{} (os error {})", code.message(), code.value());
}

BrindleError BrindleError::io(IoError e) {
  BrindleError out(Kind::Io, {});
  out.io_ = std::move(e);
  return out;
}

BrindleError BrindleError::service(std::string name, std::string message) {
  BrindleError out(Kind::Service, std::move(message));
  out.name_ = std::move(name);
  return out;
}

BrindleError BrindleError::health_check(std::string name, std::string message) {
  BrindleError out(Kind::HealthCheck, std::move(message));
  out.name_ = std::move(name);
  return out;
}

BrindleError BrindleError::file_system(std::filesystem::path path, std::string message) {
  BrindleError out(Kind::FileSystem, std::move(message));
  out.path_ = std::move(path);
  return out;
}

BrindleError BrindleError::service_not_found(std::string name) {
  BrindleError out(Kind::ServiceNotFound, {});
  out.name_ = std::move(name);
  return out;
}

BrindleError BrindleError::unsupported_service_type(std::string service_type,
                                                    std::vector<std::string> supported) {
  BrindleError out(Kind::UnsupportedServiceType, {});
  out.name_ = std::move(service_type);
  out.supported_ = std::move(supported);
  return out;
}

std::string BrindleError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + io_.to_string();
    case Kind::Configuration: return "Configuration error: " + message_;
    case Kind::Manifest: return "Manifest error: " + message_;
    case Kind::Service: return fmt::format("Service '{}' error: {}", name_, message_);
    case Kind::Process: return "Process error: " + message_;
    case Kind::HealthCheck: return fmt::format("Health check failed for '{}': {}", name_, message_);
    case Kind::Binary: return "Binary management error: " + message_;
    case Kind::State: return "State error: " + message_;
    case Kind::Platform: return "Platform error: " + message_;
    case Kind::Network: return "Network error: " + message_;
    case Kind::FileSystem:
      return fmt::format("File system error at '{}': {}", utf8_lossy(path_.native()), message_);
    case Kind::Api: return "API error: " + message_;
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::ResourceLimit: return "Resource limit exceeded: " + message_;
    case Kind::ServiceNotFound: return fmt::format("Service '{}' not found", name_);
    case Kind::InvalidStateTransition: return "Invalid state transition: " + message_;
    case Kind::Timeout: return "Operation timed out: " + message_;
    case Kind::PermissionDenied: return "Permission denied: " + message_;
    case Kind::Template: return "Template error: " + message_;
    case Kind::UnsupportedServiceType:
      return fmt::format("Unsupported service type '{}'. Supported types: {}", name_,
                         fmt::join(supported_, ", "));
    case Kind::ServiceControl: return "Service control error: " + message_;
  }
  return message_;
}

BrindleError::Kind context_kind(std::string_view clause) {
  std::string lower(clause);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Rule {
    std::array<std::string_view, 2> words;
    BrindleError::Kind kind;
  };
  // Order matters: the first keyword found decides.
  static constexpr std::array<Rule, 7> rules{{
      {{"config", "configuration"}, BrindleError::Kind::Configuration},
      {{"manifest", ""}, BrindleError::Kind::Manifest},
      {{"process", ""}, BrindleError::Kind::Process},
      {{"network", ""}, BrindleError::Kind::Network},
      {{"state", "database"}, BrindleError::Kind::State},
      {{"binary", ""}, BrindleError::Kind::Binary},
      {{"template", "render"}, BrindleError::Kind::Template},
  }};
  for (const auto& rule : rules) {
    for (auto word : rule.words) {
      if (!word.empty() && lower.find(word) != std::string::npos) return rule.kind;
    }
  }
  return BrindleError::Kind::Configuration;
}

BrindleError with_context(std::string_view clause, std::string_view error_text) {
  std::string message = fmt::format("{}: {}", clause, error_text);
  switch (context_kind(clause)) {
    case BrindleError::Kind::Manifest: return BrindleError::manifest(std::move(message));
    case BrindleError::Kind::Process: return BrindleError::process(std::move(message));
    case BrindleError::Kind::Network: return BrindleError::network(std::move(message));
    case BrindleError::Kind::State: return BrindleError::state(std::move(message));
    case BrindleError::Kind::Binary: return BrindleError::binary(std::move(message));
    case BrindleError::Kind::Template: return BrindleError::template_error(std::move(message));
    default: return BrindleError::configuration(std::move(message));
  }
}

}  // namespace brindle::error
