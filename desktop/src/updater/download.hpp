#pragma once
// The streaming download of an update package into the update root's
// staging directory, digested (BLAKE2b-512) as it arrives.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "utils/net/http_transfer.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::updater {

// The most an update package may have, whatever its server announces: a
// larger announced length is refused before a byte is staged, a body
// without one is cut off here.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
// "the update package is larger than <kMaxPackageBytes> bytes"
inline constexpr std::string_view kPackageTooLarge = "the update package is larger than {} bytes";

// Each received piece: its length, and the length the server announced.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
// Once, after the whole body has arrived and before it is verified.
using FinishCallback = std::function<void()>;

// A 0600 file "update-<random>.tar.gz" in the root's 0700 staging directory
// (the extraction goes by the ".tar.gz" ending); removed when dropped, so
// two downloads at once never share a name and none is left behind.
class StagedPackage {
 public:
  static UpdateResult<StagedPackage> create(const UpdateRoot& root);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  StagedPackage(const StagedPackage&) = delete;
  ~StagedPackage();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  StagedPackage(std::filesystem::path path, utils::os::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  utils::os::UniqueFd fd_;
};

// Streams the body of `url` into `package`: `on_chunk` once per piece,
// never more than the announced length nor kMaxPackageBytes (an announced
// length above it fails at once); a body short of the announced length fails with the
// transfer's text ("Failed to read response from '{url}': …") and
// `on_finish` is not called; after a complete body the file is synced, then
// `on_finish` runs once. Returns the digest of exactly the bytes written.
UpdateResult<Digest> download_package(std::string_view url, const utils::TransferRules& rules,
                                      StagedPackage& package, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish, const std::atomic<bool>* abandoned);

// The staged file from its start, through its own descriptor, given to
// `piece` 64 KiB at a time (for a legacy signature).
UpdateResult<void> read_staged(const StagedPackage& package, const PieceSink& piece);

// The display text of an engine failure: its message alone where it has
// one ("HTTP 404 Not Found from '…'"), else its full text.
std::string engine_failure_text(const BrindleError& error);

}  // namespace brindle::desktop::updater
