#include <cerrno>
#include <fstream>
#include <iterator>

#include "manifest/manifest.hpp"
#include "utils/log/log.hpp"
#include "utils/text/text.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kTarget = "brindle::manifest::manifest";
constexpr std::string_view kReadFailed = "Failed to read manifest file: ";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

error::Expected<std::string, error::IoError> read_utf8_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error::unexpected(error::IoError::from_errno(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return error::unexpected(error::IoError::from_errno(errno ? errno : EIO));
  if (!utils::is_valid_utf8(text)) {
    return error::unexpected(error::IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::string(kNotUtf8)});
  }
  return text;
}

}  // namespace

runtime::Task<Result<Manifest>> Manifest::from_file(std::string path) {
  log::info(kTarget, "Loading manifest from file: {}", path);
  auto text = read_utf8_file(path);
  if (!text) {
    co_return unexpected(BrindleError::file_system(path, std::string(kReadFailed) + text.error().to_string()));
  }
  auto manifest = from_string(*text);
  if (!manifest) co_return manifest;
  manifest->source = path;
  co_return manifest;
}

}  // namespace brindle::manifest
