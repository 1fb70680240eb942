#include "reconciler/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "reconciler/marker.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::string_view kProbeFile = ".brindle_test";
constexpr std::string_view kProbeContent = "test";

std::string errno_text(int err) { return error::IoError::from_errno(err).to_string(); }

// A path whose status cannot be read counts as missing; whatever stands
// there otherwise is left alone, and the probe finds out if it is no
// directory.
Result<void> ensure_directory(const std::filesystem::path& dir, std::string_view failed) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return unexpected(BrindleError::file_system(
        dir, fmt::format("{}: {}", failed, error::IoError{ec, {}}.to_string())));
  }
  return {};
}

Result<void> probe_writable(const std::filesystem::path& dir, std::string_view not_writable) {
  const auto probe = dir / kProbeFile;
  utils::os::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  int err = 0;
  if (!fd) {
    err = errno;
  } else {
    std::string_view rest = kProbeContent;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    return unexpected(BrindleError::file_system(dir, fmt::format("{}: {}", not_writable, errno_text(err))));
  }
  if (::unlink(probe.c_str()) != 0) {
    return unexpected(BrindleError::file_system(dir, fmt::format("Failed to remove test file: {}", errno_text(errno))));
  }
  return {};
}

}  // namespace

error::Expected<std::chrono::nanoseconds, utils::DurationError> ReconcilerConfig::reconcile_interval_duration() const {
  return utils::parse_duration(reconcile_interval);
}

error::Expected<std::chrono::nanoseconds, utils::DurationError> ReconcilerConfig::forced_shutdown_timeout_duration()
    const {
  return utils::parse_duration(forced_shutdown_timeout);
}

Result<void> ReconcilerConfig::validate() const {
  if (auto d = reconcile_interval_duration(); !d) {
    return unexpected(BrindleError::configuration(
        fmt::format("Invalid reconcile_interval '{}': {}", reconcile_interval, d.error().to_string())));
  }
  if (auto d = forced_shutdown_timeout_duration(); !d) {
    return unexpected(BrindleError::configuration(
        fmt::format("Invalid forced_shutdown_timeout '{}': {}", forced_shutdown_timeout, d.error().to_string())));
  }
  if (max_parallel_downloads == 0) {
    return unexpected(BrindleError::configuration("max_parallel_downloads must be greater than 0"));
  }
  BRINDLE_TRY_VOID(ensure_directory(data_dir, "Failed to create data directory"));
  BRINDLE_TRY_VOID(ensure_directory(cache_dir, "Failed to create cache directory"));
  // Both probes run even when the two directories are one.
  BRINDLE_TRY_VOID(probe_writable(data_dir, "Data directory is not writable"));
  BRINDLE_TRY_VOID(probe_writable(cache_dir, "Cache directory is not writable"));
  return {};
}

std::string debug_string(const ReconcilerConfig& c) {
  return fmt::format(
      "ReconcilerConfig {{ reconcile_interval: {}, data_dir: {}, cache_dir: {}, max_parallel_downloads: {}, "
      "forced_shutdown_timeout: {} }}",
      debug_quote(c.reconcile_interval), debug_quote(utils::utf8_lossy(c.data_dir.native())),
      debug_quote(utils::utf8_lossy(c.cache_dir.native())), c.max_parallel_downloads,
      debug_quote(c.forced_shutdown_timeout));
}

}  // namespace brindle::reconciler
