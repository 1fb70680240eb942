#pragma once
// A log file that is rotated by size, and the line framing of a child's
// output written into it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/error.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils {

struct RotationLimits {
  // Bytes per file; a file never grows past it. Zero turns rotation off.
  std::uint64_t max_file_size = 10 * 1024 * 1024;
  // Rotated copies kept: "<path>.1" (newest) to "<path>.<max_files>".
  std::size_t max_files = 5;

  friend bool operator==(const RotationLimits&, const RotationLimits&) = default;
};

using WriteResult = error::Expected<void, error::IoError>;

// The line a log gets once it can be written again, in place of the lines
// that could not be: how many, and the system's text for why.
inline constexpr std::string_view kDroppedLinesNotice = "[brindle-log-relay] {} lines dropped: {}";

class RotatingLogWriter {
 public:
  // Opens `path` for appending, creating it when missing (mode 0600, whatever
  // the umask); the byte count starts at the file's length. A file that cannot be
  // opened leaves the writer discarding everything, without an error.
  RotatingLogWriter(std::filesystem::path path, RotationLimits limits);

  // Writes all of `bytes`. What does not fit in the active file is cut at
  // the end of the last line that fits (before the first line, when the
  // file ends one and no line fits), the file rotated and the rest written
  // to the fresh one, as often as needed: a line is never split between
  // files, unless it began in the active file without ending there or is
  // longer than a file, where the cut is at exactly the limit. Fails on a
  // write or rotation failure.
  WriteResult write_all(std::string_view bytes);

  bool is_open() const { return static_cast<bool>(fd_); }
  // Whether the active file is empty or ends with "\n", as far as the writer
  // knows: a file left by a write that failed halfway, or by an earlier run,
  // may end inside a line.
  bool ends_line() const { return ends_line_; }
  // Every byte written since the writer was made, across rotations.
  std::uint64_t bytes_written() const { return written_; }
  // Bytes in the active file, as counted by the writer.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // "<path>.<n>": copy 1 is the newest.
  static std::filesystem::path rotated_path(const std::filesystem::path& path, std::size_t n);

 private:
  int open_active(bool truncate);  // 0 or the errno
  bool last_byte_is_line_end() const;
  WriteResult rotate();
  WriteResult write_fd(std::string_view bytes);

  std::filesystem::path path_;
  RotationLimits limits_;
  os::UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool ends_line_ = true;
  std::uint64_t written_ = 0;
};

// Frames raw output into log lines: each line's text without its line
// ending, then one "\n". "\r\n" counts as one ending; a lone "\r" is text.
// Bytes are passed through as they are, valid UTF-8 or not. A line never
// follows another's text in the file: one written after a file that ends
// inside a line (an earlier run's, or a failed write's) begins with "\n".
// Lines that a write failure loses are counted; the next write that works
// begins with kDroppedLinesNotice, so a full disk leaves a gap that says so.
class LogLineWriter {
 public:
  // An unfinished line longer than this is written out as it is, without a
  // line ending: output that never ends a line (a progress bar) must not
  // grow the memory of its writer.
  static constexpr std::size_t kMaxPendingLine = 1024 * 1024;

  explicit LogLineWriter(RotatingLogWriter writer) : writer_(std::move(writer)) {}

  // Writes every line that `chunk` completes, in one write; an unfinished
  // last line waits for the next chunk, until it passes kMaxPendingLine.
  // A failed write drops its lines (counted) and the writer goes on.
  WriteResult write(std::string_view chunk);
  // End of the stream: an unfinished last line is written with its "\n".
  WriteResult finish();
  // The notice of the lines dropped since the last write that worked, alone
  // (nothing when none were): the last act of a writer whose stream ended
  // while the disk was full.
  WriteResult write_notice();
  // That notice's text without its line end; empty when none is owed.
  std::string notice() const;

  const RotatingLogWriter& writer() const { return writer_; }
  // Lines lost to failed writes since the last write that worked.
  std::uint64_t dropped() const { return dropped_; }

 private:
  WriteResult write_long_pending();
  // Writes `framed` (whole lines, or a long line's part when `fragment`),
  // after the line end and the notice the file needs first.
  WriteResult emit(std::string_view framed, bool fragment);

  RotatingLogWriter writer_;
  std::string pending_;  // the unfinished line
  std::string out_;      // framed lines of the current chunk, kept for its capacity
  std::string head_;     // the line end and the notice that go before them
  std::uint64_t dropped_ = 0;
  std::string drop_reason_;
  bool in_fragment_ = false;  // the file ends in a part of a long line this writer wrote
};

}  // namespace brindle::utils
