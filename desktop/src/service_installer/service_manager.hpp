#pragma once
// The system-service manager front end: the platform's native manager behind
// one small interface (systemd where systemctl is on the PATH, else OpenRC),
// so that the service operations can be tested against a fake.
//
//   auto manager = detect_service_manager(search_path);
//   manager->set_level(ServiceLevel::User);
//   manager->start(label);
//
// Every call blocks while the native manager works (systemd: one run of
// systemctl each); callers put them on the runtime's blocking pool.
// Failures are plain texts, as the shell reports them.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/expected.hpp"

namespace brindle::desktop::service_installer {

template <class T>
using TextResult = error::Expected<T, std::string>;

enum class ServiceLevel { System, User };
enum class ManagerKind { Systemd, OpenRc, Launchd };

// "com.qdx.brindle": qualifier, organisation, application.
struct ServiceLabel {
  std::string qualifier;
  std::string organization;
  std::string application;

  // The three parts joined by dots: the native service's name.
  std::string to_string() const;
};

// Three non-empty parts of letters, digits, '-' and '_', joined by dots.
TextResult<ServiceLabel> parse_service_label(std::string_view text);

struct ServiceInstallRequest {
  ServiceLabel label;
  std::filesystem::path program;
  std::vector<std::string> args;
  // The service file as it is (a launchd property list); a manager that
  // writes its own definition from the other fields ignores it.
  std::optional<std::string> contents;
  std::optional<std::string> username;
  std::optional<std::filesystem::path> working_directory;
  std::vector<std::pair<std::string, std::string>> environment;
  // Started at the user's login (or the machine's start).
  bool autostart = false;
  bool disable_restart_on_failure = false;
};

struct ServiceState {
  enum class Kind { NotInstalled, Running, Stopped };
  Kind kind = Kind::NotInstalled;
  // Stopped: the manager's word for why, when it gives one.
  std::optional<std::string> reason;

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ManagerKind kind() const = 0;
  virtual TextResult<void> set_level(ServiceLevel level) = 0;
  // Writes the service's definition (also over an existing one) and, with
  // autostart, enables it; does not start it.
  virtual TextResult<void> install(const ServiceInstallRequest& request) = 0;
  virtual TextResult<void> uninstall(const ServiceLabel& label) = 0;
  virtual TextResult<void> start(const ServiceLabel& label) = 0;
  virtual TextResult<void> stop(const ServiceLabel& label) = 0;
  virtual TextResult<ServiceState> status(const ServiceLabel& label) = 0;
};

inline constexpr std::string_view kNoManagerFound =
    "no supported service manager found (looked for systemctl, rc-service)";
inline constexpr std::string_view kOpenRcNoUserLevel = "OpenRC has no user-level services";
inline constexpr std::string_view kOpenRcUnsupported = "OpenRC system services are not supported";

// The native manager of a PATH-style search list: systemctl → systemd;
// else rc-service or openrc-run → OpenRC, which refuses the user level.
TextResult<std::unique_ptr<ServiceManager>> detect_service_manager(std::string_view search_path);

// How the service operations obtain their manager: the native one, or a
// fake in tests. Called once per operation, from the blocking pool.
using ManagerDetector = std::function<TextResult<std::unique_ptr<ServiceManager>>()>;

// detect_service_manager over this process's PATH at the time of the call.
ManagerDetector native_service_manager();

}  // namespace brindle::desktop::service_installer
