#pragma once
// The manifest document: a version and the declared services.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"
#include "manifest/service.hpp"
#include "runtime/asio.hpp"
#include "utils/text/time.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {
struct Platform;
}

namespace brindle::manifest {

struct ServiceOverrides;  // manifest/overrides.hpp
struct HostVars;          // manifest/render.hpp
struct OrchestratorVars;  // manifest/render.hpp

using ServiceMap = std::unordered_map<std::string, Service>;

// The largest manifest read from a file or a URL, the API's body limit.
inline constexpr std::size_t kMaxManifestBytes = 10 * 1024 * 1024;

struct Manifest {
  std::string version;
  ServiceMap services;
  std::optional<std::string> source;
  std::optional<utils::Timestamp> applied_at;

  // JSON, else YAML; names filled from the map keys; validated.
  static Result<Manifest> from_string(std::string_view text);
  // The file's whole text through from_string; `source` becomes the path as
  // given. One blocking read on the awaiting task; only a regular file of at
  // most kMaxManifestBytes is read.
  static runtime::Task<Result<Manifest>> from_file(std::string path);
  // The JSON reader alone, without the YAML attempt and without validation
  // (API bodies, the stored history). The error carries the failing value's
  // key path separately from its message.
  static error::Expected<Manifest, utils::ReadError> from_json(std::string_view text);
  // Fetched with a Downloader of that timeout, then from_string; `source`
  // set to the URL as given (manifest_url.cpp). A body past kMaxManifestBytes
  // stops the download.
  static runtime::Task<Result<Manifest>> from_url_with_timeout(std::string url, std::chrono::nanoseconds timeout);
  // from_url_with_timeout with 3 s: every manifest fetched over HTTP.
  static runtime::Task<Result<Manifest>> from_url(std::string url);

  // The version, the service names, then each service's own rules.
  Result<void> validate() const;
  // Each service's name (its key fills an empty one first) usable as a
  // path component and held by no other service of this manifest: the
  // engine knows a service by that name alone.
  Result<void> validate_service_names() const;
  // Every service's durations (Service::validate_durations), for a manifest
  // that is not validated whole when read (a posted body).
  Result<void> validate_durations() const;

  // The manifest pipeline's steps, each in place, returning this manifest
  // for the next one (resolve.cpp, overrides.cpp, render.cpp).
  // Empty names and labels filled from the keys, every service resolved.
  Result<std::reference_wrapper<Manifest>> resolve(const utils::Platform& platform);
  // Each override applied to the service declared under its name.
  Result<std::reference_wrapper<Manifest>> override_with(const ServiceOverrides& overrides);
  // Every service's templates rendered with the host's values.
  Result<std::reference_wrapper<Manifest>> render_with(HostVars host, OrchestratorVars orchestrator);

  // Compact JSON.
  std::string to_json() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

void write_json(utils::JsonWriter& w, const Manifest& m);

}  // namespace brindle::manifest
