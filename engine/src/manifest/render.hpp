#pragma once
// The values a manifest's templates are rendered with. The pipeline builds
// them for every run, so rendered values are those of that moment.
#include <filesystem>
#include <string>

#include "manifest/manifest.hpp"

namespace brindle::manifest {

struct HostVars {
  std::string platform;          // HostPlatform
  std::string arch;              // HostArch
  std::string lan_ip;            // HostLanIp
  std::string home_dir;          // HostHomeDir
  std::string transient_secret;  // HostTransientSecret: per run, never stored or logged
};

struct OrchestratorVars {
  std::string version;              // OrchestratorVersion
  std::filesystem::path data_dir;   // OrchestratorDataDir
  std::filesystem::path cache_dir;  // OrchestratorCacheDir
};

// The render context of one manifest.
struct ManifestVars {
  HostVars host;
  OrchestratorVars orchestrator;
  std::string manifest_version;  // ManifestVersion
};

// The context object of one service: the thirteen variables, keys in
// ascending byte order (the order a template iterating it sees).
utils::Value service_context(const Service& service, const ManifestVars& vars);

}  // namespace brindle::manifest
