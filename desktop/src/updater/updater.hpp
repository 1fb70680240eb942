#pragma once
// The updater: asks the configured endpoint whether a newer version is
// offered, and downloads, verifies and installs an offered package.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/asio.hpp"
#include "updater/document.hpp"
#include "updater/download.hpp"
#include "updater/error.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace brindle::desktop::updater {

struct UpdaterSettings {
  // The endpoint with its "{{target}}" and "{{arch}}" placeholders; a build
  // configured without an update host has none, and no updater.
  std::optional<std::string> endpoint;
  // The Base64 of a minisign public-key file (152 characters).
  std::string public_key;
  // Only the test build sets this: plain http to a loopback address.
  bool allow_loopback_http = false;
  // The running version, from the package information.
  std::string current_version;
  // The program as started (the shell's start path): where the update root is.
  std::filesystem::path start_path;
};

// An offer newer than the running version.
struct UpdateOffer {
  std::string current_version;
  ReleaseOffer release;
};

// The rules of every request of the updater: https (see UpdaterSettings),
// at most 5 redirects, a 10 s connect time-out and, in place of a deadline
// over the whole exchange, less than 1 KiB/s for 30 s.
utils::TransferRules update_transfer_rules(bool allow_loopback_http);

// A package downloaded into the staging directory and verified, not yet
// installed; its staged file goes when this is dropped.
struct DownloadedUpdate {
  UpdateRoot root;
  std::string version;
  StagedPackage package;
};

class Updater {
 public:
  // Fails without an endpoint, or with a running version or key that does
  // not parse.
  static UpdateResult<Updater> create(UpdaterSettings settings);

  // No value: nothing newer is offered. Runs the request on the blocking pool.
  runtime::Task<UpdateResult<std::optional<UpdateOffer>>> check() const;
  // Locates the update root, downloads the package into its staging
  // directory (the callbacks as download_package calls them), verifies its
  // signature and installs it (install_version).
  runtime::Task<UpdateResult<void>> download_and_install(UpdateOffer offer, ChunkCallback on_chunk,
                                                         FinishCallback on_finish) const;

  // The same, blocking; `abandoned` stops the transfer within about a second.
  UpdateResult<std::optional<UpdateOffer>> check_blocking(const std::atomic<bool>* abandoned) const;
  // The two halves of download_and_install_blocking, for a caller that
  // installs later.
  UpdateResult<DownloadedUpdate> download_blocking(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish,
                                                   const std::atomic<bool>* abandoned) const;
  static UpdateResult<void> install_blocking(const DownloadedUpdate& update);
  UpdateResult<void> download_and_install_blocking(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish,
                                                   const std::atomic<bool>* abandoned) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  Updater(UpdaterSettings settings, std::string endpoint, SemanticVersion current, PublicKey key)
      : settings_(std::move(settings)), endpoint_(std::move(endpoint)), current_(std::move(current)), key_(key) {}

  UpdaterSettings settings_;
  std::string endpoint_;
  SemanticVersion current_;
  PublicKey key_;
};

}  // namespace brindle::desktop::updater
