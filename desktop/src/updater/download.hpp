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

// A package whose server announces no length is cut off here.
inline constexpr std::uint64_t kMaxUnannouncedPackageBytes = std::uint64_t{1} << 30;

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
// never more than the announced length (kMaxUnannouncedPackageBytes when
// none is announced); a body short of the announced length fails with the
// transfer's text ("Failed to read response from '{url}': …") and
// `on_finish` is not called; after a complete body the file is synced, then
// `on_finish` runs once. Returns the digest of exactly the bytes written.
UpdateResult<Digest> download_package(std::string_view url, const utils::TransferRules& rules,
                                      StagedPackage& package, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish, const std::atomic<bool>* abandoned);

// The whole staged file, read through its own descriptor (for a legacy
// signature).
UpdateResult<std::string> read_staged(const StagedPackage& package);

// The display text of an engine failure: its message alone where it has
// one ("HTTP 404 Not Found from '…'"), else its full text.
std::string engine_failure_text(const BrindleError& error);

}  // namespace brindle::desktop::updater
