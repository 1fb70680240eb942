#include "manifest/manifest.hpp"
#include "utils/log/log.hpp"
#include "utils/os/read_file.hpp"
#include "utils/text/text.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kTarget = "brindle::manifest::manifest";
constexpr std::string_view kReadFailed = "Failed to read manifest file: ";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

runtime::Task<Result<Manifest>> Manifest::from_file(std::string path) {
  log::info(kTarget, "Loading manifest from file: {}", path);
  auto fail = [&path](std::string_view why) {
    return unexpected(BrindleError::file_system(path, std::string(kReadFailed) + std::string(why)));
  };
  auto text = utils::os::read_whole_file(path, kMaxManifestBytes);
  if (!text) co_return fail(text.error().to_string());
  if (!utils::is_valid_utf8(*text)) co_return fail(kNotUtf8);
  auto manifest = from_string(*text);
  if (!manifest) co_return manifest;
  manifest->source = path;
  co_return manifest;
}

}  // namespace brindle::manifest
