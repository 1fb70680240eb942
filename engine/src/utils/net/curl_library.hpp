#pragma once
// The libcurl functions the HTTP transfer calls, bound from libcurl.so.4 at
// the first transfer instead of linked: a supervisor that never downloads
// never maps libcurl and the libraries it pulls in (TLS, Kerberos, LDAP,
// SSH, HTTP/2). <curl/curl.h> still gives the types and constants.
#include <curl/curl.h>

#include <string>

#include "error/expected.hpp"

namespace brindle::utils {

inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Types taken from the header's own declarations, so a pointer cannot
// disagree with the function it is bound to.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  // Variadic: each value must be passed as the type libcurl reads for its
  // option (long, a pointer, curl_off_t); nothing converts it.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The table, mapped and set up (curl_global_init) by the first call in the
// process, from any thread; every later call returns the same table or the
// same failure: "cannot load libcurl.so.4: {the loader's text}",
// "libcurl.so.4 lacks {functions}", or libcurl's text for a failed set-up.
const error::Expected<CurlLibrary, std::string>& curl_library();

}  // namespace brindle::utils
