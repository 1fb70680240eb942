#pragma once
// The update endpoint and the document it answers:
//   {"version":"1.0.2","notes":"…","pub_date":"…",
//    "platforms":{"linux-x86_64":{"url":"…","signature":"…"}}}
// `signature` is the Base64 of a minisign signature file of the package.
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.hpp"
#include "updater/version.hpp"

namespace brindle::desktop::updater {

// What this build runs on, as the endpoint's placeholders and the
// document's platform key name it.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A document larger than this is refused (it is a few hundred bytes).
inline constexpr std::uint64_t kMaxDocumentBytes = 1024 * 1024;

// The configured URL with "{{target}}" and "{{arch}}" filled in.
std::string render_endpoint(std::string_view configured);

// The package the document offers for this platform.
struct ReleaseOffer {
  SemanticVersion version;
  // The version as the document writes it.
  std::string version_text;
  std::string url;
  std::string signature;
  // As the document gives them; empty when it gives none.
  std::string notes;
  std::string date;
};

// Fails with "invalid update document: {reader's error}" and the like.
UpdateResult<ReleaseOffer> parse_update_document(std::string_view text);

}  // namespace brindle::desktop::updater
