#pragma once
// The manifest pipeline: resolve for the platform, refuse service names that
// are unusable or taken twice, apply the stored overrides, render with the
// host values of the moment.
#include <optional>
#include <utility>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/overrides.hpp"
#include "manifest/render.hpp"
#include "utils/os/platform.hpp"

namespace brindle::orchestrator {

struct ManifestPipeline {
  utils::Platform platform;
  std::optional<manifest::ServiceOverrides> overrides;
  manifest::HostVars host_vars;
  manifest::OrchestratorVars orchestrator_vars;

  // (resolved, final): the history keeps the first, the reconciler runs the
  // second. The given manifest is not changed.
  Result<std::pair<manifest::Manifest, manifest::Manifest>> process(const manifest::Manifest& manifest) const;
};

}  // namespace brindle::orchestrator
