#pragma once
// The manifest history (at most ten, newest first) and the service
// overrides, in one SQLite file "brindle.db" of the data directory: table
// "kv", keys "manifest:<version>" and "service_overrides". Every failure is
// BrindleError::State with a fixed prefix. Operations block the calling
// thread for their transactions and may run on several threads at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/overrides.hpp"

namespace brindle::orchestrator {

class Store {
 public:
  static constexpr std::size_t kHistoryLimit = 10;
  static constexpr const char* kFileName = "brindle.db";

  // Creates the directory (0700) and the file (0600) when missing, and the
  // table. A file that is not a database is left as it was.
  static Result<Store> with_config(std::filesystem::path data_dir);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // applied_at descending, entries without one last; equal times in key order.
  Result<std::vector<manifest::Manifest>> list_manifests() const;
  // The first of that order; only its manifest is decoded.
  Result<std::optional<manifest::Manifest>> get_latest_manifest() const;
  // Whether the history holds `version` with its applied time; its manifest
  // is decoded only when the row's end does not show that time.
  Result<bool> has_manifest(std::string_view version) const;
  // Stored with applied_at = now under "manifest:<version>", then the history
  // cut to ten; the entry just written is never the one cut.
  Result<void> append_manifest(const manifest::Manifest& manifest) const;

  Result<std::optional<manifest::ServiceOverrides>> get_service_overrides() const;
  Result<void> set_service_overrides(const manifest::ServiceOverrides& overrides) const;
  Result<void> clear_service_overrides() const;

  // Every key removed in one transaction.
  Result<void> reset() const;

  // Closes the database, runs `fn` (which may delete the file) and opens it
  // again, creating it afresh when gone. Other operations wait meanwhile.
  Result<void> while_closed(const std::function<Result<void>()>& fn) const;

  const std::filesystem::path& path() const;

  // Called on the failing operation's thread when a write finds the disk or
  // the quota full. Set before the store is shared.
  void on_disk_full(std::function<void()> hook);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::orchestrator
