#include "reconciler/static_site/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "reconciler/static_site/files.hpp"
#include "runtime/runtime.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/http_date.hpp"
#include "utils/text/text.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http_server;
using Clock = std::chrono::steady_clock;

// What glibc's allocator takes for a request of n bytes: a header of 8,
// steps of 16, 32 at least.
constexpr std::size_t heap_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// A string's own allocation; none while it fits inside the string.
std::size_t heap_of(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? heap_block(s.capacity() + 1) : 0;
}

// A path keeps its text and, when it has several components, an array of
// them (each a path and its position) with their own texts.
std::size_t heap_of(const fs::path& p) {
  std::size_t cost = heap_of(p.native());
  std::size_t components = 0;
  for (const fs::path& part : p) {
    ++components;
    cost += heap_of(part.native());
  }
  if (components > 1) cost += heap_block(2 * sizeof(int) + components * (sizeof(fs::path) + sizeof(std::size_t)));
  return cost;
}

// A block of make_shared: its counts beside the object.
template <class T>
constexpr std::size_t shared_block() {
  return heap_block(sizeof(T) + 2 * sizeof(void*));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same_resolution(const PathInfo& a, const PathInfo& b) {
  if (a.kind != b.kind || a.real != b.real) return false;
  return !a.real || same_file(a.st, b.st);
}

// The real path itself, refusing a link in its last place, and only while
// it is the file that was resolved.
std::optional<utils::os::UniqueFd> open_resolved(const PathInfo& info) {
  utils::os::UniqueFd fd(::open(info.real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, info.st)) return std::nullopt;
  return fd;
}

struct ReadResult {
  std::shared_ptr<const http::SharedBody> body;
  bool utf8 = false;
  bool whole = false;  // the read saw exactly the resolved size
};

ReadResult read_resolved(const PathInfo& info, bool compress) {
  ReadResult out;
  auto fd = open_resolved(info);
  if (!fd) return out;
  auto body = std::make_shared<http::SharedBody>();
  std::string& bytes = body->identity;
  // One byte beyond the size resolved: the read that finds the end needs no
  // growth, which would double the capacity that a kept body holds.
  bytes.resize(static_cast<std::size_t>(info.st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  out.whole = got == static_cast<std::size_t>(info.st.st_size);
  if (compress) {
    // The compressors fill a buffer of the worst case: kept, it would hold
    // about the file's size again, twice.
    body->gzip = http::gzip_compress(bytes);
    body->gzip.shrink_to_fit();
    body->brotli = http::brotli_compress(bytes);
    body->brotli.shrink_to_fit();
  }
  out.utf8 = utils::is_valid_utf8(bytes);
  out.body = std::move(body);
  return out;
}

}  // namespace

SiteCache::SiteCache(std::shared_ptr<const SiteTree> site, SiteCacheLimits limits)
    : site_(std::move(site)), limits_(limits) {}

std::size_t SiteCache::cost_of(const Entry& entry) {
  // The list node, the index node with its cached hash, one to two slots of
  // the index's table, and the shared block of the PathInfo.
  constexpr std::size_t kFixed = heap_block(sizeof(Lru::value_type) + 2 * sizeof(void*)) +
                                 heap_block(sizeof(void*) + sizeof(Index::value_type) + sizeof(std::size_t)) +
                                 2 * sizeof(void*) + shared_block<PathInfo>();
  const PathInfo& info = *entry.info;
  std::size_t cost = kFixed + heap_of(entry.key) + heap_of(info.etag) + heap_of(info.last_modified);
  if (info.real) cost += heap_of(*info.real);
  if (info.body) {
    cost += shared_block<http::SharedBody>() + heap_of(info.body->identity) + heap_of(info.body->gzip) +
            heap_of(info.body->brotli);
  }
  return cost;
}

PathInfo SiteCache::resolve(const fs::path& path) const {
  PathInfo info;
  info.kind = kind_of(path);
  if (info.kind != FileKind::File) return info;
  auto real = resolve_inside(site_->real_dir, path);
  struct stat st{};
  if (!real || kind_of(*real, &st) != FileKind::File) return info;
  info.real = std::move(*real);
  info.st = st;
  info.etag = weak_etag(st);
  info.last_modified = http::format_http_date(http::HttpTime(std::chrono::seconds(st.st_mtim.tv_sec)));
  return info;
}

std::shared_ptr<const PathInfo> SiteCache::lookup(const std::string& path) {
  const auto now = Clock::now();
  std::shared_ptr<const PathInfo> known;
  {
    std::lock_guard lock(mutex_);
    if (auto at = index_.find(path); at != index_.end()) {
      Entry& entry = *at->second;
      lru_.splice(lru_.begin(), lru_, at->second);
      if (now - entry.checked_at < limits_.revalidate_after) return entry.info;
      known = entry.info;
    }
  }
  auto fresh = std::make_shared<const PathInfo>(resolve(fs::path(path)));
  // Unchanged on disk: keep what was read of it.
  if (known && same_resolution(*known, *fresh)) fresh = known;
  store(path, fresh, now);
  return fresh;
}

runtime::Task<std::shared_ptr<const PathInfo>> SiteCache::with_body(fs::path path, std::shared_ptr<const PathInfo> info,
                                                                    bool compress) {
  if (info->body) co_return info;
  if (!info->real) co_return nullptr;
  const PathInfo resolved = *info;
  auto read = [resolved, compress] { return read_resolved(resolved, compress); };
  ReadResult got = co_await runtime::run_blocking(read);
  if (!got.body) co_return nullptr;
  auto filled = std::make_shared<PathInfo>(*info);
  filled->body = std::move(got.body);
  filled->utf8 = got.utf8;
  if (!got.whole || static_cast<std::uint64_t>(info->st.st_size) > limits_.max_file_size) co_return filled;
  std::lock_guard lock(mutex_);
  // Kept only in place of the very resolution it was read for.
  auto at = index_.find(path.native());
  if (at == index_.end() || at->second->info != info) co_return filled;
  const auto checked_at = at->second->checked_at;
  insert_locked(path.native(), filled, checked_at);
  co_return filled;
}

std::optional<utils::os::UniqueFd> SiteCache::open(const PathInfo& info) const {
  if (!info.real) return std::nullopt;
  return open_resolved(info);
}

void SiteCache::forget(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (auto at = index_.find(path.native()); at != index_.end()) erase(at);
}

std::size_t SiteCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void SiteCache::store(std::string key, std::shared_ptr<const PathInfo> info, Clock::time_point checked_at) {
  std::lock_guard lock(mutex_);
  insert_locked(std::move(key), std::move(info), checked_at);
}

void SiteCache::insert_locked(std::string key, std::shared_ptr<const PathInfo> info, Clock::time_point checked_at) {
  if (auto at = index_.find(key); at != index_.end()) erase(at);
  Entry entry{std::move(key), std::move(info), checked_at, 0};
  entry.cost = cost_of(entry);
  if (entry.cost > limits_.max_bytes) return;
  bytes_ += entry.cost;
  lru_.push_front(std::move(entry));
  index_.emplace(lru_.front().key, lru_.begin());
  while (bytes_ > limits_.max_bytes) erase(index_.find(lru_.back().key));
}

void SiteCache::erase(Index::iterator at) {
  bytes_ -= at->second->cost;
  const Lru::iterator node = at->second;
  index_.erase(at);
  lru_.erase(node);
}

}  // namespace brindle::reconciler
