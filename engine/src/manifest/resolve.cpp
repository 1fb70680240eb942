// Variant resolution: the manifest as declared becomes the manifest for
// this machine.
#include "manifest/manifest.hpp"
#include "utils/os/platform.hpp"
#include "utils/text/title_case.hpp"

namespace brindle::manifest {

Result<Service> Service::resolve(const utils::Platform& platform) const {
  Service resolved = *this;
  if (!variants) return resolved;
  // The combined key hides the bare one completely: the two never layer.
  const ServiceVariant* chosen = nullptr;
  if (auto it = variants->find(platform.as_string()); it != variants->end()) {
    chosen = &it->second;
  } else if (auto bare = variants->find(platform.os); bare != variants->end()) {
    chosen = &bare->second;
  }
  if (chosen) {
    // Each part replaces the service's whole; a config replaces type, env,
    // args and port alike, so a variant must state its configuration in full.
    if (chosen->source) resolved.source = *chosen->source;
    if (chosen->resources) resolved.resources = *chosen->resources;
    if (chosen->health_check) resolved.health_check = *chosen->health_check;
    if (chosen->restart) resolved.restart = *chosen->restart;
    if (chosen->config) resolved.config = *chosen->config;
  }
  resolved.variants.reset();
  return resolved;
}

Result<std::reference_wrapper<Manifest>> Manifest::resolve(const utils::Platform& platform) {
  for (auto& [key, service] : services) {
    if (service.name.empty()) service.name = key;
    // From the key, never from the name.
    if (service.label.empty()) service.label = utils::title_case(key);
    auto resolved = service.resolve(platform);
    if (!resolved) return unexpected(std::move(resolved).error());
    service = std::move(resolved).value();
  }
  return std::ref(*this);
}

}  // namespace brindle::manifest
