#pragma once
// A site's memory of what its request paths name, so that a repeated
// request costs no walk of the real path, no stat and no read: the kind of
// the path, the real path of a file inside the tree with its status and
// validators, and for small files their bytes with the gzip and Brotli forms.
//
// Bounded in bytes (bodies, their compressed forms, paths and what an entry
// takes beside them, as the allocator hands them out), least recently used
// first out. An entry older than the revalidation interval is checked
// against the disk before it is used again.
// Files are opened without following a last link and compared with the
// status they were resolved with, so a file replaced by a link out of the
// tree is never sent, however fresh its entry. The cache belongs to one
// site's router and goes with it.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reconciler/static_site/tree.hpp"
#include "runtime/task.hpp"
#include "utils/http_server/message.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

struct SiteCacheLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Larger files are read (or streamed) anew for each request.
  std::uint64_t max_file_size = 1024 * 1024;
  std::chrono::steady_clock::duration revalidate_after = std::chrono::seconds(1);
};

// What one path names, as of its last check. Immutable once shared.
struct PathInfo {
  FileKind kind = FileKind::Missing;  // of the path itself, links followed
  // Set for a regular file whose real path lies inside the tree.
  std::optional<std::filesystem::path> real;
  struct stat st {};  // of `real`
  std::string etag;
  std::string last_modified;
  // The file's bytes once read (small files only).
  std::shared_ptr<const utils::http_server::SharedBody> body;
  bool utf8 = false;  // whether `body` is valid UTF-8
};

class SiteCache {
 public:
  SiteCache(std::shared_ptr<const SiteTree> site, SiteCacheLimits limits);

  const SiteTree& site() const { return *site_; }

  // What `path` names: from memory while its entry is fresh, else from disk.
  std::shared_ptr<const PathInfo> lookup(const std::filesystem::path& path) { return lookup(path.native()); }
  // The same by the path's text, which a fresh entry answers without a
  // path object.
  std::shared_ptr<const PathInfo> lookup(const std::string& path);
  // `info` (from lookup of `path`, a file inside the tree) with its bytes:
  // from memory, else read on the blocking pool and kept when small, with
  // the compressed forms made when `compress`. Null when the file cannot be
  // read or is no longer the one that was resolved.
  runtime::Task<std::shared_ptr<const PathInfo>> with_body(std::filesystem::path path,
                                                           std::shared_ptr<const PathInfo> info, bool compress);
  // The resolved file opened for streaming; none when it is no longer the
  // one that was resolved.
  std::optional<utils::os::UniqueFd> open(const PathInfo& info) const;
  // Drops what is known of `path` (it changed under a request).
  void forget(const std::filesystem::path& path);

  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const PathInfo> info;
    std::chrono::steady_clock::time_point checked_at;
    std::size_t cost = 0;
  };
  using Lru = std::list<Entry>;
  // Keys are views of their entry's own key: each path is stored once.
  using Index = std::unordered_map<std::string_view, Lru::iterator>;

  static std::size_t cost_of(const Entry& entry);

  PathInfo resolve(const std::filesystem::path& path) const;
  void store(std::string key, std::shared_ptr<const PathInfo> info, std::chrono::steady_clock::time_point checked_at);
  void insert_locked(std::string key, std::shared_ptr<const PathInfo> info,
                     std::chrono::steady_clock::time_point checked_at);
  void erase(Index::iterator at);

  std::shared_ptr<const SiteTree> site_;
  SiteCacheLimits limits_;
  mutable std::mutex mutex_;
  Lru lru_;  // most recently used first
  Index index_;
  std::size_t bytes_ = 0;
};

}  // namespace brindle::reconciler
