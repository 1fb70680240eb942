#pragma once
// Semantic versions (semver.org 2.0.0) as the update document and the
// application's package information write them, and their precedence: a
// pre-release ranks below its release, build metadata is ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::desktop::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
  // After "+"; kept for the text, never compared.
  std::string build;

  // "1.0.2", "1.1.0-beta.2+exp.sha.5114f85".
  std::string to_string() const;
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifier.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence; equal for versions that differ only in build metadata.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

inline bool is_newer(const SemanticVersion& offered, const SemanticVersion& running) {
  return compare(offered, running) == std::strong_ordering::greater;
}

}  // namespace brindle::desktop::updater
