/*
 * Fills in the endpoint's placeholders and reads the answer into the one package meant for this
 * platform. The JSON is first decoded into private structs through the field tables below, then
 * checked and narrowed to a ReleaseOffer, so callers never see the other platforms. Failures come
 * back as update errors with a readable text.
 */
#include "updater/document.hpp"

#include <tuple>
#include <unordered_map>

#include "utils/formats/decode.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::desktop::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Keyed by platform name, such as linux-x86_64.
  std::unordered_map<std::string, PlatformEntry> platforms;
};

}  // namespace brindle::desktop::updater

namespace brindle::utils {

// The tables have to stand before the from_json call that uses them, and in the namespace of the
// Record template they specialize. That is why the two structs above are not in an unnamed
// namespace.
template <>
struct Record<desktop::updater::PlatformEntry> {
  using T = desktop::updater::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{required("url", &T::url), required("signature", &T::signature)};
  static constexpr bool object_only = true;
};

template <>
struct Record<desktop::updater::UpdateDocument> {
  using T = desktop::updater::UpdateDocument;
  static constexpr std::string_view name = "UpdateDocument";
  static constexpr auto fields = std::tuple{required("version", &T::version), optional("notes", &T::notes),
                                            optional("pub_date", &T::pub_date),
                                            required("platforms", &T::platforms)};
  static constexpr bool object_only = true;
};

}  // namespace brindle::utils

namespace brindle::desktop::updater {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// A path part "{{target}}_{{arch}}" becomes "linux_x86_64"; a URL without placeholders comes back
// unchanged.
std::string render_endpoint(std::string_view configured) {
  std::string url(configured);
  replace_all(url, "{{target}}", kTarget);
  replace_all(url, "{{arch}}", kArch);
  return url;
}

UpdateResult<ReleaseOffer> parse_update_document(std::string_view text) {
  auto document = utils::from_json<UpdateDocument>(text);
  if (!document) return update_failure("invalid update document: " + document.error().to_string());
  // Checked before the platform lookup, so a malformed version is reported even if there is no
  // package for this platform either.
  auto version = parse_semantic_version(document->version);
  if (!version) {
    return update_failure(fmt::format("invalid update document: version '{}' is not a semantic version",
                                      document->version));
  }
  auto platform = document->platforms.find(std::string(kPlatformKey));
  if (platform == document->platforms.end()) {
    return update_failure(fmt::format("the update document offers no package for {}", kPlatformKey));
  }
  // The strings are moved out of the local document, which is not read again for them. Both forms
  // of the version are kept: the parsed one and the text as written. Absent notes or date become
  // empty strings.
  return ReleaseOffer{.version = std::move(*version),
                      .version_text = std::move(document->version),
                      .url = std::move(platform->second.url),
                      .signature = std::move(platform->second.signature),
                      .notes = document->notes.value_or(""),
                      .date = document->pub_date.value_or("")};
}

}  // namespace brindle::desktop::updater
