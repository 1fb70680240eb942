/*
 * Asks two probes in turn, installation and then health, and prints each finding; the installed
 * and healthy case returns early, and the others fall through to the embedded mode at the end.
 */
#include "service_mode/detect.hpp"

#include <string>

#include "service_installer/probes.hpp"

namespace brindle::desktop::service_mode {

runtime::Task<ServiceMode> detect_service_mode(LinePrinter print, service_installer::ManagerDetector detect) {
  print(kDetecting);
  auto installed = co_await service_installer::is_service_installed(std::move(detect));
  // Two questions on one value: whether the check itself worked, then what it answered.
  if (!installed) {
    print(std::string(kCheckFailed) + installed.error());
  } else if (!*installed) {
    print(kNotInstalled);
  } else {
    print(kExternalFound);
    const bool healthy = co_await service_installer::is_daemon_healthy();
    print(std::string(kHealthLine) + (healthy ? "healthy" : "not healthy"));
    if (healthy) {
      print(kUsingExternal);
      co_return ServiceMode::External;
    }
    print(kInstalledNotHealthy);
  }
  print(kUsingEmbedded);
  co_return ServiceMode::Embedded;
}

}  // namespace brindle::desktop::service_mode
