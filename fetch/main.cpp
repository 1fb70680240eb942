// brindle-fetch: one download, and for an archive its unpacking, for the
// engine, which starts one per transfer (see utils/net/fetch_client.hpp). A
// process of its own so that libcurl and libarchive never enter the engine,
// and so that a hostile server or archive meets a confined, short-lived
// process rather than the one that holds every service. It reports on
// descriptor 3 (utils/net/fetch_command.hpp) and exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sandbox.hpp"
#include "utils/archive/archive.hpp"
#include "utils/archive/archive_library.hpp"
#include "utils/log/log.hpp"
#include "utils/net/fetch_command.hpp"
#include "utils/net/http_transfer.hpp"
#include "utils/net/redact.hpp"
#include "utils/os/private_files.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"

namespace {

namespace fs = std::filesystem;
using brindle::BrindleError;
using brindle::Result;
using brindle::unexpected;
using brindle::utils::FetchCommand;
using brindle::utils::FetchMode;
using brindle::utils::FrameTag;

constexpr int kUsageExit = 2;
constexpr int kGoneExit = 3;
constexpr std::string_view kUsage =
    "usage: brindle-fetch unpack URL ARCHIVE FILE_NAME DESTINATION TIMEOUT_MS\n"
    "       brindle-fetch file URL PATH TIMEOUT_MS\n"
    "       brindle-fetch body URL TIMEOUT_MS MAX_BYTES|-\n";
constexpr auto kProgressEvery = std::chrono::seconds(1);

// Set by SIGTERM: the transfer stops at libcurl's next look (within about
// a second) and cleans up after itself.
std::atomic<bool> stop_requested{false};
// While unpacking, SIGTERM ends the process at once: the tree under its
// temporary name is left for the engine, which drops the service's cache.
std::atomic<bool> unpacking{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_sigterm(int) {
  if (unpacking.load()) ::_exit(128 + SIGTERM);
  stop_requested.store(true);
}

// The download's temporary file while it is being written: an end that
// skips the destructors (the engine gone) removes it all the same.
std::atomic<const char*> partial_download{nullptr};

// The engine may be gone (its end of the pipe with it): then so is the point.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(brindle::utils::kFetchReportFd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (const char* partial = partial_download.load()) ::unlink(partial);
      ::_exit(kGoneExit);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report(FrameTag tag, std::string_view payload) {
  while (payload.size() > brindle::utils::kMaxFramePayload) {
    report(tag, payload.substr(0, brindle::utils::kMaxFramePayload));
    payload.remove_prefix(brindle::utils::kMaxFramePayload);
  }
  write_all(brindle::utils::frame_header(tag, payload.size()));
  write_all(payload);
}

// Log events (the unpacking's skipped entries) go to the engine's log.
class ReportSink : public brindle::log::Sink {
 public:
  void write(const brindle::log::Event& event) override {
    report(FrameTag::Log, fmt::format("{} {}\n{}", static_cast<int>(event.level), event.target, event.message));
  }
};

void report_failure(std::string_view stage, const BrindleError& e) {
  switch (e.kind()) {
    case BrindleError::Kind::Io:
      report(FrameTag::Failed, fmt::format("{} io {}\n", stage, e.io_error().code.value()));
      return;
    case BrindleError::Kind::FileSystem:
      report(FrameTag::Failed, fmt::format("{} filesystem\n{}", stage, e.message()));
      return;
    default: report(FrameTag::Failed, fmt::format("{} network\n{}", stage, e.message())); return;
  }
}

BrindleError io_failure(int err) { return BrindleError::io(brindle::error::IoError::from_errno(err)); }

// The progress reports of a body: at its head, then at most once a second.
class Progress {
 public:
  void begin(std::optional<std::uint64_t> total) {
    total_ = total;
    send();
  }
  void add(std::size_t n) {
    received_ += n;
    if (std::chrono::steady_clock::now() - last_ >= kProgressEvery) send();
  }
  void finish() { send(); }
  std::uint64_t received() const { return received_; }

 private:
  void send() {
    last_ = std::chrono::steady_clock::now();
    report(FrameTag::Progress, fmt::format("{} {}", received_, total_ ? std::to_string(*total_) : std::string("-")));
  }
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  std::chrono::steady_clock::time_point last_{};
};

// The body streamed into a temporary file beside `path`, flushed and
// renamed to `path` once complete: `path` never holds a partial body.
class TempFile {
 public:
  explicit TempFile(fs::path final_path)
      : final_(std::move(final_path)), temp_(final_.native() + ".part-" + brindle::utils::uuid_v4()) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    partial_download.store(nullptr);
    fd_.reset();
    if (created_ && !committed_) ::unlink(temp_.c_str());
  }

  Result<void> open() {
    int fd = brindle::utils::os::open_private_file(temp_, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return unexpected(io_failure(errno));
    fd_.reset(fd);
    created_ = true;
    partial_download.store(temp_.c_str());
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
  // leave a short file under the final name (taken for a complete archive).
  Result<void> commit() {
    if (::fsync(fd_.get()) != 0) return unexpected(io_failure(errno));
    if (::close(fd_.release()) != 0) return unexpected(io_failure(errno));
    partial_download.store(nullptr);
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return unexpected(io_failure(errno));
    committed_ = true;
    return {};
  }

 private:
  fs::path final_;
  fs::path temp_;
  brindle::utils::os::UniqueFd fd_;
  bool created_ = false;
  bool committed_ = false;
};

class FileSink : public brindle::utils::BodySink {
 public:
  explicit FileSink(TempFile& file) : file_(file) {}
  Result<void> begin(const brindle::utils::HttpHead& head) override {
    progress_.begin(head.content_length);
    return file_.open();
  }
  Result<void> write(std::string_view chunk) override {
    progress_.add(chunk.size());
    return file_.write(chunk);
  }
  Progress& progress() { return progress_; }

 private:
  TempFile& file_;
  Progress progress_;
};

// The body as it arrives, on the pipe; past `max_bytes` the transfer stops.
class PipeSink : public brindle::utils::BodySink {
 public:
  PipeSink(std::string_view url, std::optional<std::uint64_t> max_bytes) : url_(url), max_bytes_(max_bytes) {}
  Result<void> begin(const brindle::utils::HttpHead& head) override {
    if (head.content_length && max_bytes_ && *head.content_length > *max_bytes_) return too_large();
    if (head.content_type) report(FrameTag::ContentType, *head.content_type);
    progress_.begin(head.content_length);
    return {};
  }
  Result<void> write(std::string_view chunk) override {
    if (max_bytes_ && progress_.received() + chunk.size() > *max_bytes_) return too_large();
    progress_.add(chunk.size());
    report(FrameTag::Body, chunk);
    return {};
  }
  Progress& progress() { return progress_; }

 private:
  Result<void> too_large() const {
    return unexpected(BrindleError::network(brindle::utils::response_too_large(url_, *max_bytes_)));
  }
  std::string_view url_;
  std::optional<std::uint64_t> max_bytes_;
  Progress progress_;
};

// Returns the bytes written, or reports the failure and returns nothing.
std::optional<std::uint64_t> download_file(const FetchCommand& c) {
  TempFile file(c.path);
  FileSink sink(file);
  auto got = brindle::utils::http_get(c.url, c.timeout, sink, &stop_requested);
  if (got) {
    if (auto committed = file.commit(); !committed) got = unexpected(std::move(committed).error());
  }
  if (!got) {
    report_failure("download", got.error());
    return std::nullopt;
  }
  sink.progress().finish();
  return sink.progress().received();
}

void run_unpack(const FetchCommand& c) {
  std::uint64_t written = 0;
  if (!c.url.empty()) {
    auto downloaded = download_file(c);
    if (!downloaded) return;
    written = *downloaded;
    report(FrameTag::Stage, "downloaded");
  }
  if (stop_requested.load()) return;
  unpacking.store(true);
  report(FrameTag::Stage, "extracting");
  auto extracted = brindle::reconciler::extract_archive(c.path, c.file_name, c.destination);
  unpacking.store(false);
  if (!extracted) {
    report_failure("extract", extracted.error());
    return;
  }
  report(FrameTag::Done, std::to_string(written));
}

void run_file(const FetchCommand& c) {
  if (auto written = download_file(c)) report(FrameTag::Done, std::to_string(*written));
}

void run_body(const FetchCommand& c) {
  PipeSink sink(c.url, c.max_bytes);
  auto got = brindle::utils::http_get(c.url, c.timeout, sink, &stop_requested);
  if (!got) {
    report_failure("download", got.error());
    return;
  }
  sink.progress().finish();
  report(FrameTag::Done, "");
}

// 0, or the errno of creating a file at `path` (removed again when made).
int try_create(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

int try_read(const std::optional<fs::path>& path) {
  if (!path) return ENOENT;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte = 0;
  const int err = ::read(fd, &byte, 1) == 1 ? 0 : EIO;
  ::close(fd);
  return err;
}

void run_sandbox_probe(const FetchCommand& c, brindle::fetch::Confinement confinement) {
  const bool confined = confinement == brindle::fetch::Confinement::Landlock;
  report(FrameTag::Done, fmt::format("landlock {}\ninside {}\noutside {}\nca {}\n", confined ? 1 : 0,
                                     try_create(c.path / "inside-probe"), try_create(c.destination),
                                     try_read(brindle::fetch::ca_bundle())));
}

// The libraries are mapped, and libcurl set up (OpenSSL's configuration
// read), before the confinement: the loader's reads need no rule then.
void load_libraries(const FetchCommand& c) {
  if (c.mode != FetchMode::SandboxProbe && !(c.mode == FetchMode::Unpack && c.url.empty())) {
    (void)brindle::utils::init_http_client();
  }
  if (c.mode == FetchMode::Unpack) (void)brindle::reconciler::archive_library();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, on_sigterm);
  // Whatever started it, nothing but the report pipe stays.
  ::close_range(brindle::utils::kFetchReportFd + 1, ~0U, 0);
  if (::fcntl(brindle::utils::kFetchReportFd, F_GETFD) < 0) {
    (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return kUsageExit;
  }
  ::fcntl(brindle::utils::kFetchReportFd, F_SETFD, FD_CLOEXEC);

  auto command =
      brindle::utils::parse_fetch_arguments(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!command) {
    (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return kUsageExit;
  }
  brindle::log::add_sink(std::make_shared<ReportSink>(), brindle::log::Level::Info);

  load_libraries(*command);
  auto confined = brindle::fetch::confine(command->writable_dir());
  if (!confined) {
    const std::string why = fmt::format("cannot confine {}: {}", brindle::utils::kFetchProgram, confined.error());
    if (command->mode == FetchMode::Unpack && command->url.empty()) {
      report(FrameTag::Failed, fmt::format("extract filesystem\nFailed to open archive: {}", why));
    } else {
      report(FrameTag::Failed, fmt::format("download network\nFailed to download from '{}': {}",
                                          brindle::utils::redact_url(command->url), why));
    }
    return 1;
  }
  switch (command->mode) {
    case FetchMode::Unpack: run_unpack(*command); break;
    case FetchMode::File: run_file(*command); break;
    case FetchMode::Body: run_body(*command); break;
    case FetchMode::SandboxProbe: run_sandbox_probe(*command, *confined); break;
  }
  return 0;
}
