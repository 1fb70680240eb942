#pragma once
// The two file services of a static site, and what they share: content
// types, the rule that only files whose real path lies inside the site's
// tree are served (a link out of it is treated as absent), and one cache of
// the tree per service (cache.hpp), which lives as long as the handler.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "reconciler/static_site/cache.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kSpaNotFoundBody = "Not found";
inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

// Single-page service: by the case-sensitive end of the request path.
std::string_view spa_content_type(std::string_view request_path);
// Directory service: by the file's extension, any case.
std::string_view file_content_type(const std::filesystem::path& file);
// The same for a path's text, its extension taken as std::filesystem does.
std::string_view file_name_content_type(std::string_view file);

// The directory service's validator: size and modification time, weak.
std::string weak_etag(const struct stat& st);

// One byte range of a Range header against a body of `size` bytes.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// Whole for a missing, malformed or multi-range header: the full body is a
// correct answer to all of them.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

// Every request, whatever its method: the file, a directory's index.html,
// else the root index, else 404 "Not found". Paths are looked up as sent,
// without percent-decoding; a ".." segment goes straight to the root index.
utils::http_server::Handler serve_spa_file(std::filesystem::path serve_dir, std::filesystem::path root_index,
                                           SiteCacheLimits limits = {});

// GET and HEAD of files below serve_dir (percent-decoded paths), with
// "index.html" for directories, precompressed ".br"/".gz" siblings,
// validators (304), single byte ranges (206/416), a redirect of a directory
// named without its trailing "/", 405 for other methods and an empty 404 for
// what names nothing.
utils::http_server::Handler serve_directory(std::filesystem::path serve_dir, SiteCacheLimits limits = {});

}  // namespace brindle::reconciler
