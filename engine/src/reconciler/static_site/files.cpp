#include "reconciler/static_site/files.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "reconciler/static_site/tree.hpp"
#include "utils/http_server/compression.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using utils::http_server::Request;
using utils::http_server::Response;

bool has_dotdot_segment(std::string_view rel) {
  while (true) {
    const auto slash = rel.find('/');
    if (rel.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

// A file that lookup found inside the tree, with its bytes; null when it
// cannot be read (then it is looked up afresh next time).
runtime::Task<std::shared_ptr<const PathInfo>> readable(std::shared_ptr<SiteCache> cache, fs::path path,
                                                        std::shared_ptr<const PathInfo> info, std::string_view type) {
  if (!info->real) co_return nullptr;
  if (info->body) co_return info;
  const bool compress = utils::http_server::compressible(type, static_cast<std::size_t>(info->st.st_size));
  auto read = co_await cache->with_body(path, std::move(info), compress);
  if (!read) cache->forget(path);
  co_return read;
}

Response shared_answer(const std::shared_ptr<const PathInfo>& info, std::string_view content_type) {
  Response r;
  r.headers.set("content-type", std::string(content_type));
  r.shared = info->body;
  return r;
}

runtime::Task<Response> spa_answer(std::shared_ptr<SiteCache> cache, Request request) {
  const SiteTree& site = cache->site();
  std::string_view rel = request.path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!has_dotdot_segment(rel)) {
    fs::path target = site.dir / std::string(rel);
    auto info = cache->lookup(target);
    if (info->kind == FileKind::File) {
      const std::string_view type = spa_content_type(request.path);
      auto file = co_await readable(cache, std::move(target), std::move(info), type);
      if (file) co_return shared_answer(file, type);
    } else if (info->kind == FileKind::Directory) {
      fs::path index = target / "index.html";
      auto index_info = cache->lookup(index);
      auto file = co_await readable(cache, std::move(index), std::move(index_info), kHtmlUtf8);
      if (file && file->utf8) co_return shared_answer(file, kHtmlUtf8);
    }
  }
  auto root = cache->lookup(site.root_index);
  auto file = co_await readable(cache, site.root_index, std::move(root), kHtmlUtf8);
  if (file && file->utf8) co_return shared_answer(file, kHtmlUtf8);
  co_return Response::text(404, std::string(kSpaNotFoundBody), std::string(kPlainTextUtf8));
}

}  // namespace

std::string_view spa_content_type(std::string_view request_path) {
  if (request_path.ends_with(".html")) return kHtmlUtf8;
  if (request_path.ends_with(".js")) return "application/javascript";
  if (request_path.ends_with(".css")) return "text/css";
  if (request_path.ends_with(".json")) return "application/json";
  if (request_path.ends_with(".txt")) return "text/plain";
  return "application/octet-stream";
}

std::string_view file_content_type(const fs::path& file) { return file_name_content_type(file.native()); }

std::string_view file_name_content_type(std::string_view file) {
  // The extension as path::extension() has it: from the last dot of the
  // file name, none for "." and "..", nor for a name's leading dot.
  const std::string_view name = file.substr(file.rfind('/') + 1);
  const auto dot = name.rfind('.');
  const std::string_view ext =
      name == "." || name == ".." || dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot);
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".cjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
  };
  for (const auto& t : kTypes) {
    if (utils::http_server::iequals(ext, t.extension)) return t.content_type;
  }
  return "application/octet-stream";
}

std::string weak_etag(const struct stat& st) {
  return fmt::format("W/\"{:x}-{:x}.{:x}\"", static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

utils::http_server::Handler serve_spa_file(fs::path serve_dir, fs::path root_index, SiteCacheLimits limits) {
  auto cache = std::make_shared<SiteCache>(make_site_tree(std::move(serve_dir), std::move(root_index)), limits);
  return [cache](Request&& request) { return spa_answer(cache, std::move(request)); };
}

}  // namespace brindle::reconciler
