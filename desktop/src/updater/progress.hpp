#pragma once
// The download progress of an accepted update: the percentage rule, when a
// piece is reported, and the texts and payload of a report.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

namespace brindle::desktop::updater {

inline constexpr std::string_view kProgressEvent = "update-download-progress";

// The integer part of (downloaded ÷ total) × 100 in double precision, the
// division first (29 of 100 give 28), clamped to 0…255 before the
// conversion; a result that is not a number (0 of 0) gives 0.
std::uint8_t progress_percentage(std::uint64_t downloaded, std::uint64_t total);

// "Downloaded: {downloaded} bytes"
std::string downloaded_line(std::uint64_t downloaded);
// "Download progress: {percentage}% ({downloaded}/{total})"
std::string progress_line(std::uint8_t percentage, std::uint64_t downloaded, std::uint64_t total);
// {"downloaded":d,"percentage":p,"total":t}, in that key order.
std::string progress_payload(std::uint64_t downloaded, std::uint8_t percentage, std::uint64_t total);

// The two values shared with the chunk callback for the length of one
// download, each behind its own lock (taken in this order).
class DownloadProgress {
 public:
  struct Report {
    std::uint64_t downloaded = 0;
    std::uint8_t percentage = 0;
    std::uint64_t total = 0;
  };
  // What one received piece asks the callback to write and send.
  struct Step {
    std::uint64_t downloaded = 0;
    // Absent: no length announced (a "Downloaded" line, no event), or not
    // reported.
    std::optional<Report> report;
  };

  // Adds the piece and tells whether it is reported: at least 5 points
  // above the last report (compared in a wider integer, so 255 + 5 cannot
  // wrap), or exactly 100. `with_locks_held` runs while both locks are held,
  // so that reports are written and sent in order.
  template <class F>
  void add_piece(std::uint64_t length, std::optional<std::uint64_t> total, F&& with_locks_held) {
    std::lock_guard downloaded_lock(downloaded_mutex_);
    downloaded_ += length;
    if (!total) {
      with_locks_held(Step{downloaded_, std::nullopt});
      return;
    }
    const std::uint8_t percentage = progress_percentage(downloaded_, *total);
    std::lock_guard reported_lock(reported_mutex_);
    const bool reported = int{percentage} >= int{last_reported_} + 5 || percentage == 100;
    if (!reported) return;
    last_reported_ = percentage;
    with_locks_held(Step{downloaded_, Report{downloaded_, percentage, *total}});
  }

 private:
  std::mutex downloaded_mutex_;
  std::uint64_t downloaded_ = 0;
  std::mutex reported_mutex_;
  std::uint8_t last_reported_ = 0;
};

}  // namespace brindle::desktop::updater
