/*
 * Checks a reconciler's settings and proves by writing that its data and cache directories can be
 * used. Validation runs in a fixed order: the two durations and the download limit, then creation
 * of missing directories, then a small file written and removed in each. One shared path serves
 * the strict and the tolerant validation, which differ only in whether a full disk is an error or
 * a text handed back. A later recheck repeats just the probes. Probes and directory creation run
 * through the runtime's blocking call, and each task works on its own copy of the configuration.
 */
#include "reconciler/state/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "reconciler/state/disk_writes.hpp"
#include "reconciler/state/marker.hpp"
#include "runtime/runtime.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "utils/os/private_files.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::string_view kProbeFile = ".brindle_test";
constexpr std::string_view kProbeContent = "test";

std::string errno_text(int err) { return error::IoError::from_errno(err).to_string(); }

// A path whose status cannot be read counts as missing; whatever stands
// there otherwise is left alone, and the probe finds out if it is no
// directory.
bool status_readable(const std::filesystem::path& dir) {
  // Follows symbolic links, so a link whose target is gone counts as missing too.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

Result<void> create_directory_tree(const std::filesystem::path& dir, std::string_view failed) {
  const std::error_code ec = utils::os::create_private_directories(dir);
  if (ec) {
    return unexpected(BrindleError::file_system(
        dir, fmt::format("{}: {}", failed, error::IoError{ec, {}}.to_string())));
  }
  return {};
}

// What a probe of one directory met: nothing (0), or the errno of the write
// (or, with `removing`, of the removal after it).
struct ProbeOutcome {
  int err = 0;
  bool removing = false;
};

ProbeOutcome probe_once(const std::filesystem::path& dir) {
  const auto probe = dir / kProbeFile;
  // Without O_EXCL, a probe file left by an earlier failed probe is reopened and truncated instead
  // of failing this one.
  utils::os::UniqueFd fd(utils::os::open_private_file(probe, O_WRONLY | O_CREAT | O_TRUNC));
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
      // A write may take only part of the text: if 1 of the 4 bytes of "test" goes out, the loop
      // goes on with "est".
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // close can report a write error that write itself did not. An earlier errno is kept, as it
    // names the first cause; release() keeps the descriptor from being closed a second time by its
    // owner.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
  }
  if (err != 0) return {err, false};
  if (::unlink(probe.c_str()) != 0) return {errno, true};
  return {};
}

std::string probe_failure_text(const ProbeOutcome& p, std::string_view not_writable) {
  return p.removing ? fmt::format("Failed to remove test file: {}", errno_text(p.err))
                    : fmt::format("{}: {}", not_writable, errno_text(p.err));
}

// Only a failure to open, write or close can count as a full disk; a failed removal is an ordinary
// error whatever its errno.
bool is_full_disk(const ProbeOutcome& p) { return !p.removing && DiskWrites::is_full(p.err); }

Result<void> check_settings(const ReconcilerConfig& c) {
  if (auto d = c.reconcile_interval_duration(); !d) {
    return unexpected(BrindleError::configuration(
        fmt::format("Invalid reconcile_interval '{}': {}", c.reconcile_interval, d.error().to_string())));
  }
  if (auto d = c.forced_shutdown_timeout_duration(); !d) {
    return unexpected(BrindleError::configuration(
        fmt::format("Invalid forced_shutdown_timeout '{}': {}", c.forced_shutdown_timeout, d.error().to_string())));
  }
  // Zero is refused here, before any directory is created or probed.
  if (c.max_parallel_downloads == 0) {
    return unexpected(BrindleError::configuration("max_parallel_downloads must be greater than 0"));
  }
  return {};
}

runtime::Task<Result<void>> ensure_directory(std::filesystem::path dir, std::string_view failed) {
  if (status_readable(dir)) co_return Result<void>{};
  auto create = [dir, failed] { return create_directory_tree(dir, failed); };
  co_return co_await runtime::run_blocking(create);
}

// Both probes, even when the two directories are one. A full disk's failure
// is handed back as its text when `allow_full`; any other fails.
runtime::Task<Result<std::optional<std::string>>> probe_both(ReconcilerConfig c, bool allow_full) {
  std::optional<std::string> full;
  // The data directory comes first, so its text is the one returned when both disks are full.
  for (const auto& [dir, not_writable] : {std::pair{c.data_dir, kDataNotWritable}, std::pair{c.cache_dir, kCacheNotWritable}}) {
    auto write_and_remove = [dir] { return probe_once(dir); };
    const ProbeOutcome outcome = co_await runtime::run_blocking(write_and_remove);
    if (outcome.err == 0) continue;
    std::string text = probe_failure_text(outcome, not_writable);
    if (!allow_full || !is_full_disk(outcome)) co_return unexpected(BrindleError::file_system(dir, std::move(text)));
    // The loop goes on after a full disk: a data directory that is full and a cache directory that
    // denies access must still fail validation with the cache's error.
    if (!full) full = std::move(text);
  }
  co_return full;
}

// Takes the configuration by value: the coroutine may be resumed after the object it was called on
// is gone.
runtime::Task<Result<std::optional<std::string>>> validate_copy(ReconcilerConfig c, bool allow_full) {
  if (auto settings = check_settings(c); !settings) co_return unexpected(std::move(settings).error());
  if (auto data = co_await ensure_directory(c.data_dir, "Failed to create data directory"); !data) {
    co_return unexpected(std::move(data).error());
  }
  if (auto cache = co_await ensure_directory(c.cache_dir, "Failed to create cache directory"); !cache) {
    co_return unexpected(std::move(cache).error());
  }
  co_return co_await probe_both(std::move(c), allow_full);
}

runtime::Task<Result<void>> validate_strictly(ReconcilerConfig c) {
  auto checked = co_await validate_copy(std::move(c), false);
  if (!checked) co_return unexpected(std::move(checked).error());
  co_return Result<void>{};
}

// Unlike validation, this stops at the first failure and returns any errno as text, not only a
// full disk's.
runtime::Task<std::optional<std::string>> probe_again(ReconcilerConfig c) {
  for (const auto& [dir, not_writable] : {std::pair{c.data_dir, kDataNotWritable}, std::pair{c.cache_dir, kCacheNotWritable}}) {
    auto write_and_remove = [dir] { return probe_once(dir); };
    const ProbeOutcome outcome = co_await runtime::run_blocking(write_and_remove);
    if (outcome.err != 0) co_return probe_failure_text(outcome, not_writable);
  }
  co_return std::optional<std::string>{};
}

}  // namespace

runtime::Task<Result<void>> ReconcilerConfig::validate() const { return validate_strictly(*this); }

// Three outcomes: an error when validation fails, a text when the only obstacle is a full disk,
// and an empty optional when both probes succeeded.
runtime::Task<Result<std::optional<std::string>>> ReconcilerConfig::validate_allowing_full_disk() const {
  return validate_copy(*this, true);
}

runtime::Task<std::optional<std::string>> ReconcilerConfig::probe_writes() const { return probe_again(*this); }

error::Expected<std::chrono::nanoseconds, utils::DurationError> ReconcilerConfig::reconcile_interval_duration() const {
  return utils::parse_duration(reconcile_interval);
}

error::Expected<std::chrono::nanoseconds, utils::DurationError> ReconcilerConfig::forced_shutdown_timeout_duration()
    const {
  return utils::parse_duration(forced_shutdown_timeout);
}

// Paths are raw bytes on Linux and need not be UTF-8, hence the lossy conversion before quoting.
std::string debug_string(const ReconcilerConfig& c) {
  return fmt::format(
      "ReconcilerConfig {{ reconcile_interval: {}, data_dir: {}, cache_dir: {}, max_parallel_downloads: {}, "
      "forced_shutdown_timeout: {} }}",
      debug_quote(c.reconcile_interval), debug_quote(utils::utf8_lossy(c.data_dir.native())),
      debug_quote(utils::utf8_lossy(c.cache_dir.native())), c.max_parallel_downloads,
      debug_quote(c.forced_shutdown_timeout));
}

}  // namespace brindle::reconciler
