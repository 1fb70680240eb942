/*
 * Fetches an update package over HTTP into a private file, hashing it on the way, and lets it be
 * read again afterwards. StagedPackage::create makes and locks the file; download_package then
 * hands its descriptor to a PackageSink, which enforces the size limits and keeps the byte count
 * and digest as pieces arrive. read_staged later goes over the same descriptor, so the
 * StagedPackage must outlive both steps: its destructor deletes the file.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utils/net/redact.hpp"
#include "utils/os/private_files.hpp"
#include "utils/text/text.hpp"
#include "updater/error.hpp"

namespace brindle::desktop::updater {

namespace fs = std::filesystem;

namespace {

UpdaterError write_failed(int err) {
  return UpdaterError{fmt::format("Failed to write the update package: {}", os_text(err))};
}

BrindleError stop(std::string message) { return BrindleError::network(std::move(message)); }

class PackageSink : public utils::BodySink {
 public:
  PackageSink(int fd, const ChunkCallback& on_chunk) : fd_(fd), on_chunk_(on_chunk) {}

  Result<void> begin(const utils::HttpHead& head) override {
    announced_ = head.content_length;
    // Refused before a byte is staged: an announced length lifts no cap.
    if (announced_ && *announced_ > kMaxPackageBytes) return unexpected(stop(fmt::format(kPackageTooLarge, kMaxPackageBytes)));
    return {};
  }

  Result<void> write(std::string_view chunk) override {
    // The sum cannot wrap, since written_ stays at or below 2^30. A body of exactly that size
    // passes; one byte more is refused before its chunk is written.
    if (written_ + chunk.size() > kMaxPackageBytes) return unexpected(stop(fmt::format(kPackageTooLarge, kMaxPackageBytes)));
    // With 100 bytes announced and 90 written, a chunk of 20 makes 110 and is refused whole.
    if (announced_ && written_ + chunk.size() > *announced_) {
      return unexpected(stop(fmt::format("the server sent more than the {} bytes it announced", *announced_)));
    }
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Kept beside the returned error so that download_package can report the disk failure
        // itself, not the transfer's error.
        write_error_ = write_failed(errno);
        return unexpected(stop(write_error_->message));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Hashed and counted only once the whole chunk is in the file, so digest, count and contents
    // agree after each successful call.
    digest_.update(chunk);
    written_ += chunk.size();
    on_chunk_(chunk.size(), announced_);
    return {};
  }

  std::optional<std::uint64_t> announced() const { return announced_; }
  std::uint64_t written() const { return written_; }
  const std::optional<UpdaterError>& write_error() const { return write_error_; }
  Digest finish() { return digest_.finish(); }

 private:
  int fd_;
  const ChunkCallback& on_chunk_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t written_ = 0;
  StreamingDigest digest_;
  std::optional<UpdaterError> write_error_;
};

}  // namespace

std::string engine_failure_text(const BrindleError& error) {
  return error.message().empty() ? error.to_string() : error.message();
}

UpdateResult<StagedPackage> StagedPackage::create(const UpdateRoot& root) {
  const fs::path staging = root.staging();
  if (auto ec = utils::os::create_private_directories(staging)) {
    return update_failure(fmt::format("Failed to create '{}': {}", utils::utf8_lossy(staging.native()), ec.message()));
  }
  const fs::path path = staging / fmt::format("update-{}.tar.gz", utils::uuid_v4().substr(0, 8));
  // O_EXCL turns a name already taken into an error; O_RDWR lets read_staged use this same
  // descriptor.
  const int fd = utils::os::open_private_file(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd < 0) return update_failure(fmt::format("Failed to create '{}': {}", utils::utf8_lossy(path.native()), os_text(errno)));
  // Takes ownership before the lock is tried, so a failed lock closes and deletes the file through
  // the destructor.
  StagedPackage package(path, utils::os::UniqueFd(fd));
  // Held while it lives, so that removing leftovers passes it by.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return update_failure(fmt::format("Failed to lock '{}': {}", utils::utf8_lossy(path.native()), os_text(errno)));
  }
  return package;
}

// Emptying the other path keeps the moved-from object's destructor from deleting the file that now
// belongs here.
StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

StagedPackage::~StagedPackage() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

UpdateResult<Digest> download_package(std::string_view url, const utils::TransferRules& rules,
                                      StagedPackage& package, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish, const std::atomic<bool>* abandoned) {
  PackageSink sink(package.fd(), on_chunk);
  auto head = utils::http_get(url, rules, sink, abandoned);
  if (!head) {
    if (sink.write_error()) return error::unexpected(*sink.write_error());
    return update_failure(engine_failure_text(head.error()));
  }
  // libcurl itself fails a body cut short of its Content-Length; this holds
  // whatever the framing.
  if (sink.announced() && sink.written() != *sink.announced()) {
    return update_failure(fmt::format("Failed to read response from '{}': the body ended after {} of {} bytes",
                                      utils::redact_url(url), sink.written(), *sink.announced()));
  }
  // Write errors that the system reports late surface here, before on_finish runs.
  if (::fsync(package.fd()) != 0) return error::unexpected(write_failed(errno));
  on_finish();
  return sink.finish();
}

UpdateResult<void> read_staged(const StagedPackage& package, const PieceSink& piece) {
  std::array<char, 65536> buffer{};
  // pread takes its own offset, so the descriptor's position, left at the end by the download,
  // does not matter. The buffer is reused, so piece must not keep the view it is given.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(package.fd(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return update_failure(fmt::format("Failed to read the update package: {}", os_text(errno)));
    if (n == 0) return {};
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

}  // namespace brindle::desktop::updater
