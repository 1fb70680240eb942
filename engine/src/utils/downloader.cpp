#include "utils/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "utils/charset.hpp"
#include "utils/http_transfer.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text.hpp"

namespace brindle::utils {
namespace {

constexpr std::string_view kClientBuildFailed = "Failed to create HTTP network client";

// Bodies announced larger than this grow as they arrive instead of being
// reserved up front: a lying Content-Length must not commit memory.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

class MemorySink : public BodySink {
 public:
  Result<void> begin(const HttpHead& head) override {
    if (head.content_length && *head.content_length <= kMaxReserve) {
      body_.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return {};
  }
  Result<void> write(std::string_view chunk) override {
    body_.insert(body_.end(), chunk.begin(), chunk.end());
    return {};
  }
  Bytes take() { return std::move(body_); }

 private:
  Bytes body_;
};

// The plain OS error, as writing the body under its final name would give.
BrindleError io_failure(int err) { return BrindleError::io(error::IoError::from_errno(err)); }

// A file below a temporary name that is removed unless committed, so that a
// failed or cancelled download leaves nothing behind.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path final_path)
      : final_(std::move(final_path)), temp_(final_.native() + ".part-" + uuid_v4()) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (created_ && !committed_) ::unlink(temp_.c_str());
  }

  Result<void> open() {
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(io_failure(errno));
    fd_.reset(fd);
    created_ = true;
    return {};
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(io_failure(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The data reaches the disk before the rename, so that a crash cannot
  // leave a short file under the final name (which would be taken for a
  // complete archive).
  Result<void> commit() {
    if (::fsync(fd_.get()) != 0) return unexpected(io_failure(errno));
    if (::close(fd_.release()) != 0) return unexpected(io_failure(errno));
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return unexpected(io_failure(errno));
    committed_ = true;
    return {};
  }

 private:
  std::filesystem::path final_;
  std::filesystem::path temp_;
  os::UniqueFd fd_;
  bool created_ = false;
  bool committed_ = false;
};

class FileSink : public BodySink {
 public:
  explicit FileSink(TempFile& file) : file_(file) {}
  Result<void> begin(const HttpHead&) override { return file_.open(); }
  Result<void> write(std::string_view chunk) override {
    written_ += chunk.size();
    return file_.write(chunk);
  }
  std::uint64_t written() const { return written_; }

 private:
  TempFile& file_;
  std::uint64_t written_ = 0;
};

}  // namespace

Result<Downloader> Downloader::create() { return with_timeout(kDefaultTimeout); }

Result<Downloader> Downloader::with_timeout(std::chrono::nanoseconds timeout) {
  BRINDLE_TRY_VOID(context(init_http_client(), kClientBuildFailed));
  return Downloader(Client{timeout});
}

Result<Bytes> Downloader::download_bytes_blocking(std::string_view url) const {
  MemorySink sink;
  BRINDLE_TRY_VOID(http_get(url, client_.timeout, sink));
  return sink.take();
}

Result<std::string> Downloader::download_text_blocking(std::string_view url) const {
  MemorySink sink;
  BRINDLE_TRY(head, http_get(url, client_.timeout, sink));
  Bytes body = sink.take();
  std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  std::optional<std::string_view> content_type;
  if (head.content_type) content_type = *head.content_type;
  return decode_body_text(bytes, content_type);
}

Result<std::uint64_t> Downloader::download_to_file_blocking(std::string_view url,
                                                            const std::filesystem::path& path) const {
  TempFile file(path);
  FileSink sink(file);
  BRINDLE_TRY_VOID(http_get(url, client_.timeout, sink));
  BRINDLE_TRY_VOID(file.commit());
  return sink.written();
}

}  // namespace brindle::utils
