#include "orchestrator/pipeline.hpp"

namespace brindle::orchestrator {

Result<std::pair<manifest::Manifest, manifest::Manifest>> ManifestPipeline::process(
    const manifest::Manifest& input) const {
  manifest::Manifest resolved = input;
  auto resolving = resolved.resolve(platform);
  if (!resolving) return unexpected(std::move(resolving).error());
  // Every manifest passes here, a posted body and a stored one too, which
  // are not validated when read.
  if (auto names = resolved.validate_service_names(); !names) return unexpected(std::move(names).error());
  manifest::Manifest final_manifest = resolved;
  if (overrides) {
    auto overriding = final_manifest.override_with(*overrides);
    if (!overriding) return unexpected(std::move(overriding).error());
  }
  auto rendering = final_manifest.render_with(host_vars, orchestrator_vars);
  if (!rendering) return unexpected(std::move(rendering).error());
  return std::pair{std::move(resolved), std::move(final_manifest)};
}

}  // namespace brindle::orchestrator
