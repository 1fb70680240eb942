/*
 * Holds one text, the reason writes fail now, behind a mutex. A writer that meets a full disk
 * fills it through refuse(), and only a probe's outcome can replace or clear it. Both log after
 * the lock is released.
 */
#include "reconciler/state/disk_writes.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "error/error.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

// The reconciler's own target: these lines say what the reconciler does.
constexpr std::string_view kDiskWritesTarget = "brindle::reconciler::reconciler";

}  // namespace

bool DiskWrites::is_full(int err) { return err == ENOSPC || err == EDQUOT; }

std::string DiskWrites::data_dir_text(int err) {
  return fmt::format("{}: {}", kDataNotWritable, error::IoError::from_errno(err).to_string());
}

void DiskWrites::refuse(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (why_) return;
    why_ = why;
  }
  // `why` was copied into the state, not moved, because this line still needs it.
  log::warn(kDiskWritesTarget, fmt::runtime(kStartingNothing), why);
}

void DiskWrites::probed(std::optional<std::string> why) {
  std::optional<std::string> before;
  {
    std::lock_guard lock(mutex_);
    // Equality also covers nothing after nothing, so repeated probes with one outcome log once.
    if (why_ == why) return;
    before = std::exchange(why_, why);
  }
  if (!why) {
    log::info(kDiskWritesTarget, "{}", kWritesAgain);
  } else if (!before) {
    log::warn(kDiskWritesTarget, fmt::runtime(kStartingNothing), *why);
  } else {
    log::warn(kDiskWritesTarget, "{}", *why);
  }
}

std::optional<std::string> DiskWrites::refused() const {
  std::lock_guard lock(mutex_);
  return why_;
}

}  // namespace brindle::reconciler
