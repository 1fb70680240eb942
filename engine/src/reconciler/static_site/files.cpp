#include "reconciler/static_site/files.hpp"

#include <memory>
#include <utility>

#include "reconciler/static_site/tree.hpp"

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

runtime::Task<Response> spa_answer(std::shared_ptr<const SiteTree> site, Request request) {
  std::string_view rel = request.path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!has_dotdot_segment(rel)) {
    const fs::path target = site->dir / std::string(rel);
    const FileKind kind = kind_of(target);
    if (kind == FileKind::File) {
      auto bytes = co_await read_inside(site, target);
      if (bytes) co_return Response::text(200, std::move(*bytes), std::string(spa_content_type(request.path)));
    } else if (kind == FileKind::Directory) {
      fs::path index = target / "index.html";
      auto text = co_await read_utf8_inside(site, std::move(index));
      if (text) co_return Response::text(200, std::move(*text), std::string(kHtmlUtf8));
    }
  }
  auto index = co_await read_utf8_inside(site, site->root_index);
  if (index) co_return Response::text(200, std::move(*index), std::string(kHtmlUtf8));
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

std::string_view file_content_type(const fs::path& file) {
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
  const std::string ext = file.extension().string();
  for (const auto& t : kTypes) {
    if (utils::http_server::iequals(ext, t.extension)) return t.content_type;
  }
  return "application/octet-stream";
}

utils::http_server::Handler serve_spa_file(fs::path serve_dir, fs::path root_index) {
  auto site = make_site_tree(std::move(serve_dir), std::move(root_index));
  return [site](Request request) { return spa_answer(site, std::move(request)); };
}

}  // namespace brindle::reconciler
