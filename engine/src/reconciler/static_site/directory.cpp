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

// `name` after `path` as std::filesystem's operator/ puts it: with a
// separator unless the path is empty or ends in one. Request paths are
// joined as text, so that a cached answer builds no path object.
void append_component(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
}

// The file a decoded request path names below `dir` (the cache's key);
// nothing when a segment would climb out ("..", also when it was sent as
// "%2e%2e").
std::optional<std::string> path_below(const fs::path& dir, std::string_view decoded) {
  std::string rel;
  while (!decoded.empty()) {
    const auto slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    decoded = slash == std::string_view::npos ? std::string_view{} : decoded.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    append_component(rel, segment);
  }
  std::string path = dir.native();
  append_component(path, rel);
  return path;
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
  std::string path;  // as looked up
  std::shared_ptr<const PathInfo> info;
  std::optional<ContentCoding> coding;
};

// A precompressed sibling ("x.js.br", "x.js.gz") that the client accepts.
std::optional<Chosen> precompressed(SiteCache& cache, const std::string& requested, std::string_view accept,
                                    bool& any_sibling) {
  constexpr std::array<std::pair<ContentCoding, const char*>, 2> kSiblings{
      {{ContentCoding::Brotli, ".br"}, {ContentCoding::Gzip, ".gz"}}};
  std::optional<Chosen> chosen;
  for (const auto& [coding, suffix] : kSiblings) {
    std::string sibling = requested;
    sibling += suffix;
    auto info = cache.lookup(sibling);
    if (!info->real) continue;
    any_sibling = true;
    if (!chosen && utils::http_server::accepts_coding(accept, coding)) chosen = Chosen{std::move(sibling), info, coding};
  }
  return chosen;
}

// The answer as far as memory and file status give it: complete, or waiting
// for the bytes of `read`, or none when the file changed between its lookup
// and its opening (its entry is dropped, so a second try sees the disk).
struct Plan {
  Response response;
  fs::path read_path;
  std::shared_ptr<const PathInfo> read;
  bool compress = false;
};

std::optional<Plan> plan_answer(SiteCache& cache, const Request& request, std::string requested) {
  Plan plan;
  Response& r = plan.response;
  auto found = cache.lookup(requested);
  if (found->kind == FileKind::Directory) {
    if (!request.path.ends_with('/')) {
      // Relative, so that it stays right under any mount path.
      const auto slash = request.path.rfind('/');
      std::string location = request.path.substr(slash + 1) + "/";
      if (!request.query.empty()) location += "?" + request.query;
      r.status = 301;
      r.headers.set("location", std::move(location));
      return plan;
    }
    append_component(requested, "index.html");
    found = cache.lookup(requested);
  }
  if (found->kind != FileKind::File || !found->real) {
    r.status = 404;
    return plan;
  }
  Chosen sent{requested, found, std::nullopt};

  const std::string_view content_type = file_name_content_type(requested);
  const auto range_header = request.headers.get("range");
  bool any_sibling = false;
  if (!range_header) {
    const std::string_view accept = request.headers.get("accept-encoding").value_or("");
    if (auto pre = precompressed(cache, requested, accept, any_sibling)) sent = std::move(*pre);
  }
  const PathInfo& info = *sent.info;

  r.headers.set("etag", info.etag);
  r.headers.set("last-modified", info.last_modified);
  if (any_sibling) r.headers.set("vary", "accept-encoding");

  const auto if_none_match = request.headers.get("if-none-match");
  bool not_modified = false;
  if (if_none_match) {
    not_modified = etag_listed(*if_none_match, info.etag);
  } else if (auto since = request.headers.get("if-modified-since")) {
    const auto t = utils::http_server::parse_http_date(*since);
    not_modified = t && t->time_since_epoch().count() >= info.st.st_mtim.tv_sec;
  }
  if (not_modified) {
    r.status = 304;
    return plan;
  }

  r.headers.set("content-type", std::string(content_type));
  const auto size = static_cast<std::uint64_t>(info.st.st_size);
  // Streams the file that was resolved, never what its path names now.
  auto stream = [&](std::uint64_t offset, std::uint64_t length) -> bool {
    auto fd = cache.open(info);
    if (!fd) {
      cache.forget(sent.path);
      return false;
    }
    r.file = utils::http_server::FileBody{*info.real, offset, length,
                                          std::make_shared<const utils::os::UniqueFd>(std::move(*fd))};
    return true;
  };
  if (sent.coding) {
    r.headers.set("content-encoding", std::string(utils::http_server::coding_name(*sent.coding)));
  } else {
    r.headers.set("accept-ranges", "bytes");
    // Our validators are weak, so only a date can make If-Range match.
    const auto if_range = request.headers.get("if-range");
    if (range_header && (!if_range || *if_range == info.last_modified)) {
      const ByteRange range = parse_byte_range(*range_header, size);
      if (range.kind == ByteRange::Kind::Unsatisfiable) {
        r.status = 416;
        r.headers.remove("content-type");
        r.headers.set("content-range", fmt::format("bytes */{}", size));
        return plan;
      }
      if (range.kind == ByteRange::Kind::Part) {
        r.status = 206;
        r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        if (!stream(range.first, range.last - range.first + 1)) return std::nullopt;
        return plan;
      }
    }
  }
  if (size > kInMemoryLimit) {
    if (!stream(0, size)) return std::nullopt;
    return plan;
  }
  if (info.body) {
    r.shared = info.body;
    return plan;
  }
  plan.read_path = sent.path;
  plan.read = sent.info;
  plan.compress = !sent.coding && utils::http_server::compressible(content_type, static_cast<std::size_t>(size));
  return plan;
}

runtime::Task<Response> directory_answer(std::shared_ptr<SiteCache> cache, Request request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::empty(405);
    r.headers.set("allow", "GET, HEAD");
    co_return r;
  }
  const auto decoded = percent_decode(request.path);
  if (!decoded) co_return Response::empty(404);
  const auto requested = path_below(cache->site().dir, *decoded);
  if (!requested) co_return Response::empty(404);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto plan = plan_answer(*cache, request, *requested);
    if (!plan) continue;
    if (!plan->read) co_return std::move(plan->response);
    auto filled = co_await cache->with_body(plan->read_path, plan->read, plan->compress);
    if (!filled) {
      cache->forget(plan->read_path);
      continue;
    }
    plan->response.shared = filled->body;
    co_return std::move(plan->response);
  }
  co_return Response::empty(404);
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

utils::http_server::Handler serve_directory(fs::path serve_dir, SiteCacheLimits limits) {
  fs::path index = serve_dir / "index.html";
  auto cache = std::make_shared<SiteCache>(make_site_tree(std::move(serve_dir), std::move(index)), limits);
  return [cache](Request&& request) { return directory_answer(cache, std::move(request)); };
}

}  // namespace brindle::reconciler
