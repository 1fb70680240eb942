#include "utils/net/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "runtime/runtime.hpp"
#include "utils/text/charset.hpp"
#include "utils/net/http_transfer.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "utils/os/private_files.hpp"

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
    int fd = os::open_private_file(temp_, O_WRONLY | O_CREAT | O_EXCL);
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

// Set when the awaiting task's frame goes away, finished or cancelled: a
// cancelled wait unwinds at once while the blocking call runs on, and the
// flag lets that call stop instead of holding a pool thread until its
// timeout.
class AbandonOnExit {
 public:
  AbandonOnExit() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  ~AbandonOnExit() { flag_->store(true, std::memory_order_relaxed); }
  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

Result<Bytes> bytes_blocking(const std::string& url, std::chrono::nanoseconds timeout,
                             const std::atomic<bool>& abandoned) {
  MemorySink sink;
  BRINDLE_TRY_VOID(http_get(url, timeout, sink, &abandoned));
  return sink.take();
}

Result<std::string> text_blocking(const std::string& url, std::chrono::nanoseconds timeout,
                                  const std::atomic<bool>& abandoned) {
  MemorySink sink;
  BRINDLE_TRY(head, http_get(url, timeout, sink, &abandoned));
  Bytes body = sink.take();
  std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  std::optional<std::string_view> content_type;
  if (head.content_type) content_type = *head.content_type;
  return decode_body_text(bytes, content_type);
}

Result<std::uint64_t> file_blocking(const std::string& url, const std::filesystem::path& path,
                                    std::chrono::nanoseconds timeout, const std::atomic<bool>& abandoned) {
  TempFile file(path);
  FileSink sink(file);
  BRINDLE_TRY_VOID(http_get(url, timeout, sink, &abandoned));
  BRINDLE_TRY_VOID(file.commit());
  return sink.written();
}

runtime::Task<Result<Bytes>> fetch_bytes(std::string url, std::chrono::nanoseconds timeout) {
  AbandonOnExit guard;
  auto call = [url = std::move(url), timeout, abandoned = guard.flag()] {
    return bytes_blocking(url, timeout, *abandoned);
  };
  Result<Bytes> body = co_await runtime::run_blocking(std::move(call));
  co_return body;
}

runtime::Task<Result<std::string>> fetch_text(std::string url, std::chrono::nanoseconds timeout) {
  AbandonOnExit guard;
  auto call = [url = std::move(url), timeout, abandoned = guard.flag()] {
    return text_blocking(url, timeout, *abandoned);
  };
  Result<std::string> text = co_await runtime::run_blocking(std::move(call));
  co_return text;
}

runtime::Task<Result<std::uint64_t>> fetch_to_file(std::string url, std::filesystem::path path,
                                                   std::chrono::nanoseconds timeout) {
  AbandonOnExit guard;
  auto call = [url = std::move(url), path = std::move(path), timeout, abandoned = guard.flag()] {
    return file_blocking(url, path, timeout, *abandoned);
  };
  Result<std::uint64_t> written = co_await runtime::run_blocking(std::move(call));
  co_return written;
}

}  // namespace

Result<Downloader> Downloader::create() { return with_timeout(kDefaultTimeout); }

Result<Downloader> Downloader::with_timeout(std::chrono::nanoseconds timeout) {
  BRINDLE_TRY_VOID(context(init_http_client(), kClientBuildFailed));
  return Downloader(Client{timeout});
}

runtime::Task<Result<Bytes>> Downloader::download_bytes(std::string url) const {
  return fetch_bytes(std::move(url), client_.timeout);
}

runtime::Task<Result<std::string>> Downloader::download_text(std::string url) const {
  return fetch_text(std::move(url), client_.timeout);
}

runtime::Task<Result<std::uint64_t>> Downloader::download_to_file(std::string url, std::filesystem::path path) const {
  return fetch_to_file(std::move(url), std::move(path), client_.timeout);
}

}  // namespace brindle::utils
