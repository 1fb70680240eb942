#pragma once
// Whether the data and cache directories take writes. A full disk is met by
// whatever writes there first (the cycle's probe, a marker, the database),
// and every other writer must know at once: a start whose marker cannot be
// saved ends its child again, and a manifest that cannot be stored is lost.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::reconciler {

inline constexpr std::string_view kDataNotWritable = "Data directory is not writable";
inline constexpr std::string_view kCacheNotWritable = "Cache directory is not writable";
inline constexpr std::string_view kStartingNothing = "{}; supervising what runs, starting nothing until it is";
inline constexpr std::string_view kWritesAgain = "The data and cache directories take writes again";

// Set and read from any thread, the blocking pool's included, without a
// suspension: a plain mutex held for the copy of one text.
class DiskWrites {
 public:
  // Whether `err` of a write says the disk or the quota is full.
  static bool is_full(int err);
  // "Data directory is not writable: <the system's text for err>".
  static std::string data_dir_text(int err);

  // A write found the disk full; the first text holds until a probe writes.
  // Logged when the state is entered.
  void refuse(std::string why);
  // The outcome of a probe of both directories: nothing when both took the
  // write. Logged when it changes.
  void probed(std::optional<std::string> why);
  // Why writes fail now, or nothing.
  std::optional<std::string> refused() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> why_;
};

}  // namespace brindle::reconciler
