#include "utils/net/curl_library.hpp"

#include <fmt/format.h>

#include "utils/os/shared_library.hpp"

namespace brindle::utils {
namespace {

error::Expected<CurlLibrary, std::string> load_curl() {
  auto library = os::SharedLibrary::open(kCurlSoname);
  // The loader's text may name a library libcurl needs rather than libcurl.
  if (!library) return error::unexpected(fmt::format("cannot load {}: {}", kCurlSoname, library.error()));
  CurlLibrary curl;
  library->bind(curl.global_init, "curl_global_init");
  library->bind(curl.version_info, "curl_version_info");
  library->bind(curl.easy_init, "curl_easy_init");
  library->bind(curl.easy_cleanup, "curl_easy_cleanup");
  library->bind(curl.easy_setopt, "curl_easy_setopt");
  library->bind(curl.easy_perform, "curl_easy_perform");
  library->bind(curl.easy_getinfo, "curl_easy_getinfo");
  library->bind(curl.easy_strerror, "curl_easy_strerror");
  library->bind(curl.url, "curl_url");
  library->bind(curl.url_cleanup, "curl_url_cleanup");
  library->bind(curl.url_set, "curl_url_set");
  library->bind(curl.url_get, "curl_url_get");
  library->bind(curl.url_strerror, "curl_url_strerror");
  library->bind(curl.free, "curl_free");
  if (auto bound = library->complete(); !bound) return error::unexpected(std::move(bound).error());
  if (const CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return error::unexpected(std::string(curl.easy_strerror(rc)));
  }
  return curl;
}

}  // namespace

const error::Expected<CurlLibrary, std::string>& curl_library() {
  // curl_global_init must not race with itself nor run twice; a
  // function-local static runs the whole load once, the first caller's
  // thread doing it while any other waits.
  static const error::Expected<CurlLibrary, std::string> loaded = load_curl();
  return loaded;
}

}  // namespace brindle::utils
