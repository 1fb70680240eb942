// The directory file service of a static site (single-page mode aside).
#include <sys/stat.h>

#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "reconciler/static_site/files.hpp"
#include "reconciler/static_site/tree.hpp"
#include "runtime/runtime.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/http_date.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using utils::http_server::ContentCoding;
using utils::http_server::Request;
using utils::http_server::Response;

// Files up to this size are answered from memory, so that the compression
// layer can encode them; larger ones are streamed as they are.
constexpr std::uint64_t kInMemoryLimit = 1024 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing for a broken escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

// The path below the site for a decoded request path; nothing when a
// segment would climb out ("..", also when it was sent as "%2e%2e").
std::optional<fs::path> relative_file(std::string_view decoded) {
  fs::path rel;
  while (!decoded.empty()) {
    const auto slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    decoded = slash == std::string_view::npos ? std::string_view{} : decoded.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    rel /= std::string(segment);
  }
  return rel;
}

std::string weak_etag(const struct stat& st) {
  return fmt::format("W/\"{:x}-{:x}.{:x}\"", static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

std::string_view opaque_tag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Weak comparison, as If-None-Match asks for.
bool etag_listed(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || (!item.empty() && opaque_tag(item) == opaque_tag(etag))) return true;
  }
  return false;
}

struct Chosen {
  fs::path file;  // real path of what is sent
  struct stat st {};
  std::optional<ContentCoding> coding;
};

// A precompressed sibling ("x.js.br", "x.js.gz") that the client accepts.
std::optional<Chosen> precompressed(const SiteTree& site, const fs::path& requested, std::string_view accept,
                                    bool& any_sibling) {
  constexpr std::array<std::pair<ContentCoding, const char*>, 2> kSiblings{
      {{ContentCoding::Brotli, ".br"}, {ContentCoding::Gzip, ".gz"}}};
  std::optional<Chosen> chosen;
  for (const auto& [coding, suffix] : kSiblings) {
    fs::path sibling = requested;
    sibling += suffix;
    // Most files have no sibling: one stat answers that before the walk of
    // the real path does.
    if (kind_of(sibling) != FileKind::File) continue;
    auto real = resolve_inside(site.real_dir, sibling);
    if (!real) continue;
    struct stat st{};
    if (kind_of(*real, &st) != FileKind::File) continue;
    any_sibling = true;
    if (!chosen && utils::http_server::accepts_coding(accept, coding)) chosen = Chosen{std::move(*real), st, coding};
  }
  return chosen;
}

runtime::Task<Response> directory_answer(std::shared_ptr<const SiteTree> site, Request request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET, HEAD");
    co_return r;
  }
  const auto decoded = percent_decode(request.path);
  if (!decoded) co_return Response::empty(404);
  const auto rel = relative_file(*decoded);
  if (!rel) co_return Response::empty(404);
  fs::path requested = site->dir / *rel;
  FileKind kind = kind_of(requested);
  if (kind == FileKind::Directory) {
    if (!request.path.ends_with('/')) {
      // Relative, so that it stays right under any mount path.
      const auto slash = request.path.rfind('/');
      std::string location = request.path.substr(slash + 1) + "/";
      if (!request.query.empty()) location += "?" + request.query;
      Response r = Response::empty(301);
      r.headers.set("location", std::move(location));
      co_return r;
    }
    requested /= "index.html";
    kind = kind_of(requested);
  }
  if (kind != FileKind::File) co_return Response::empty(404);
  auto real = resolve_inside(site->real_dir, requested);
  if (!real) co_return Response::empty(404);
  Chosen sent{*real, {}, std::nullopt};
  if (kind_of(sent.file, &sent.st) != FileKind::File) co_return Response::empty(404);

  const std::string_view content_type = file_content_type(requested);
  const auto range_header = request.headers.get("range");
  bool any_sibling = false;
  if (!range_header) {
    const std::string accept(request.headers.get("accept-encoding").value_or(""));
    if (auto pre = precompressed(*site, requested, accept, any_sibling)) sent = std::move(*pre);
  }

  Response r;
  const std::string etag = weak_etag(sent.st);
  const std::string last_modified = utils::http_server::format_http_date(utils::http_server::HttpTime(
      std::chrono::seconds(sent.st.st_mtim.tv_sec)));
  r.headers.set("etag", etag);
  r.headers.set("last-modified", last_modified);
  if (any_sibling) r.headers.set("vary", "accept-encoding");

  const auto if_none_match = request.headers.get("if-none-match");
  bool not_modified = false;
  if (if_none_match) {
    not_modified = etag_listed(*if_none_match, etag);
  } else if (auto since = request.headers.get("if-modified-since")) {
    const auto t = utils::http_server::parse_http_date(*since);
    not_modified = t && t->time_since_epoch().count() >= sent.st.st_mtim.tv_sec;
  }
  if (not_modified) {
    r.status = 304;
    co_return r;
  }

  r.headers.set("content-type", std::string(content_type));
  const auto size = static_cast<std::uint64_t>(sent.st.st_size);
  if (sent.coding) {
    r.headers.set("content-encoding", std::string(utils::http_server::coding_name(*sent.coding)));
  } else {
    r.headers.set("accept-ranges", "bytes");
    // Our validators are weak, so only a date can make If-Range match.
    const auto if_range = request.headers.get("if-range");
    if (range_header && (!if_range || *if_range == last_modified)) {
      const ByteRange range = parse_byte_range(*range_header, size);
      if (range.kind == ByteRange::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.remove("content-type");
        r.headers.set("content-range", fmt::format("bytes */{}", size));
        co_return r;
      }
      if (range.kind == ByteRange::Kind::Part) {
        r.status = 206;
        r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        r.file = utils::http_server::FileBody{sent.file, range.first, range.last - range.first + 1};
        co_return r;
      }
    }
  }
  if (size > kInMemoryLimit) {
    r.file = utils::http_server::FileBody{sent.file, 0, size};
    co_return r;
  }
  fs::path file = sent.file;
  auto read = [file] { return read_bytes(file); };
  auto bytes = co_await runtime::run_blocking(read);
  if (!bytes) co_return Response::empty(404);
  r.body = std::move(*bytes);
  co_return r;
}

bool parse_u64(std::string_view digits, std::uint64_t& out) {
  if (digits.empty() || digits.size() > 19) return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !utils::http_server::iequals(header.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view ranges = header.substr(kUnit.size());
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return {};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = ranges.substr(0, dash);
  const std::string_view last_text = ranges.substr(dash + 1);
  const ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
  if (first_text.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(last_text, suffix)) return {};
    if (suffix == 0 || size == 0) return unsatisfiable;
    return {ByteRange::Kind::Part, size > suffix ? size - suffix : 0, size - 1};
  }
  std::uint64_t first = 0;
  if (!parse_u64(first_text, first)) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    std::uint64_t asked = 0;
    if (!parse_u64(last_text, asked) || asked < first) return {};
    last = std::min(last, asked);
  }
  if (first >= size) return unsatisfiable;
  return {ByteRange::Kind::Part, first, last};
}

utils::http_server::Handler serve_directory(fs::path serve_dir) {
  fs::path index = serve_dir / "index.html";
  auto site = make_site_tree(std::move(serve_dir), std::move(index));
  return [site](Request request) { return directory_answer(site, std::move(request)); };
}

}  // namespace brindle::reconciler
