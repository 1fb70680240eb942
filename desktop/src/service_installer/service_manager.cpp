/*
 * Chooses the native service manager from the programs on a search path and parses the three-part
 * service label. systemctl leads to the manager made by make_systemd_manager; failing that,
 * OpenRC's tools lead to a manager that refuses the work with an explanation. Callers get the
 * choice wrapped in a ManagerDetector, so detection runs afresh each time the detector is called.
 */
#include "service_installer/service_manager.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "service_installer/systemd.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::desktop::service_installer {
namespace {

// As the C library's execvp searches when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Explicit ASCII ranges keep the answer independent of the locale, unlike isalnum. Dots are not
// accepted, which parse_service_label relies on.
bool label_part(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Only the user level is asked for, which OpenRC does not have; it is found
// so that its users learn why, rather than that no manager exists.
class OpenRcManager final : public ServiceManager {
 public:
  ManagerKind kind() const override { return ManagerKind::OpenRc; }
  // Asking for the system level succeeds, but the operations below still refuse with
  // kOpenRcUnsupported.
  TextResult<void> set_level(ServiceLevel level) override {
    if (level == ServiceLevel::User) return error::unexpected(std::string(kOpenRcNoUserLevel));
    return {};
  }
  TextResult<void> install(const ServiceInstallRequest&) override { return refused(); }
  TextResult<void> uninstall(const ServiceLabel&) override { return refused(); }
  TextResult<void> start(const ServiceLabel&) override { return refused(); }
  TextResult<void> stop(const ServiceLabel&) override { return refused(); }
  TextResult<ServiceState> status(const ServiceLabel&) override { return refused(); }

 private:
  static error::Unexpected<std::string> refused() { return error::unexpected(std::string(kOpenRcUnsupported)); }
};

}  // namespace

std::string ServiceLabel::to_string() const { return fmt::format("{}.{}.{}", qualifier, organization, application); }

TextResult<ServiceLabel> parse_service_label(std::string_view text) {
  // In "com.qdx.brindle" the dots are at 3 and 7, so the middle part is the 3 characters from 4.
  // With fewer than two dots `second` is npos and the text is refused. With a third dot, as in
  // "a.b.c.d", the last part is "c.d", which label_part rejects.
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second != std::string_view::npos) {
    ServiceLabel label{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                       std::string(text.substr(second + 1))};
    if (label_part(label.qualifier) && label_part(label.organization) && label_part(label.application)) return label;
  }
  return error::unexpected(fmt::format("'{}' is not of the form qualifier.organization.application", text));
}

TextResult<std::unique_ptr<ServiceManager>> detect_service_manager(std::string_view search_path) {
  // systemctl is looked for first, so it wins where both managers' tools are present.
  if (auto systemctl = utils::os::find_program("systemctl", search_path)) {
    return make_systemd_manager(std::move(*systemctl));
  }
  // Either tool is enough to recognise OpenRC.
  if (utils::os::find_program("rc-service", search_path) || utils::os::find_program("openrc-run", search_path)) {
    return std::unique_ptr<ServiceManager>(std::make_unique<OpenRcManager>());
  }
  return error::unexpected(std::string(kNoManagerFound));
}

ManagerDetector native_service_manager() {
  return [] {
    const char* path = std::getenv("PATH");
    // Only an unset PATH takes the default; an empty one is passed on as it is.
    return detect_service_manager(path != nullptr ? std::string_view(path) : kDefaultSearchPath);
  };
}

}  // namespace brindle::desktop::service_installer
