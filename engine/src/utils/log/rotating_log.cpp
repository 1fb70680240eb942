#include "utils/log/rotating_log.hpp"
#include "utils/os/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

namespace brindle::utils {

using error::IoError;

RotatingLogWriter::RotatingLogWriter(std::filesystem::path path, RotationLimits limits)
    : path_(std::move(path)), limits_(limits) {
  open_active(false);
}

std::filesystem::path RotatingLogWriter::rotated_path(const std::filesystem::path& path, std::size_t n) {
  return std::filesystem::path(path.native() + "." + std::to_string(n));
}

int RotatingLogWriter::open_active(bool truncate) {
  fd_.reset();
  size_ = 0;
  // Readable too: the last byte of an earlier run's file tells whether it
  // ended its last line.
  int flags = O_RDWR | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0);
  int fd = os::open_private_file(path_, flags);
  if (fd < 0) return errno;
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_.reset(fd);
  ends_line_ = size_ == 0 || last_byte_is_line_end();
  return 0;
}

bool RotatingLogWriter::last_byte_is_line_end() const {
  char last = 0;
  // Unreadable counts as inside a line: one empty line is the worst of it.
  return ::pread(fd_.get(), &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last == '\n';
}

WriteResult RotatingLogWriter::write_all(std::string_view bytes) {
  // An empty write never rotates, even when the file is already at or past the limit.
  while (!bytes.empty()) {
    if (!fd_) return {};
    const std::uint64_t limit = limits_.max_file_size;
    if (limit == 0) return write_fd(bytes);
    const std::uint64_t room = size_ < limit ? limit - size_ : 0;
    if (bytes.size() <= room) return write_fd(bytes);
    // At the end of the last line that fits; when none does, a file that
    // ends a line rotates first and the line goes whole to the fresh one.
    // Only a line that began in this file, or one longer than a file, is cut.
    std::size_t cut = room;
    if (const std::size_t end = bytes.substr(0, room).rfind('\n'); end != std::string_view::npos) {
      cut = end + 1;
    } else if (size_ > 0 && ends_line_) {
      cut = 0;
    }
    BRINDLE_TRY_VOID(write_fd(bytes.substr(0, cut)));
    bytes.remove_prefix(cut);
    BRINDLE_TRY_VOID(rotate());
  }
  return {};
}

WriteResult RotatingLogWriter::write_fd(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return unexpected(IoError::from_errno(EIO));
    size_ += static_cast<std::uint64_t>(n);
    written_ += static_cast<std::uint64_t>(n);
    ends_line_ = bytes[static_cast<std::size_t>(n) - 1] == '\n';
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

WriteResult RotatingLogWriter::rotate() {
  fd_.reset();
  size_ = 0;
  auto move = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  };
  // Oldest first, so that each rename lands on a free number; the rename
  // onto the last number drops the copy that was there.
  int err = 0;
  for (std::size_t n = limits_.max_files; n >= 2 && err == 0; --n) {
    err = move(rotated_path(path_, n - 1), rotated_path(path_, n));
  }
  if (err == 0) {
    if (limits_.max_files > 0) {
      err = move(path_, rotated_path(path_, 1));
    } else if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      err = errno;
    }
  }
  if (err != 0) {
    // Back to the file as it is: the next write tries the rotation again.
    open_active(false);
    return unexpected(IoError::from_errno(err));
  }
  if (int open_err = open_active(true); open_err != 0) return unexpected(IoError::from_errno(open_err));
  return {};
}

namespace {

void append_line(std::string& out, std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  out.append(line);
  out.push_back('\n');
}

}  // namespace

WriteResult LogLineWriter::emit(std::string_view framed, bool fragment) {
  head_.clear();
  // A long line's next part continues the text it wrote itself.
  if (!writer_.ends_line() && !in_fragment_) head_.push_back('\n');
  if (dropped_ > 0) {
    head_.append(notice());
    head_.push_back('\n');
  }
  std::string_view bytes = framed;
  std::size_t lines_from = 0;  // where the service's own lines begin in `bytes`
  if (!head_.empty()) {
    lines_from = head_.size();
    head_.append(framed);
    bytes = head_;
  }
  const std::uint64_t before = writer_.bytes_written();
  WriteResult written = writer_.write_all(bytes);
  if (written) {
    dropped_ = 0;
    in_fragment_ = fragment;
    return written;
  }
  // A line is kept once its "\n" is in the file; a part of a line counts as
  // a lost line, since what follows it is dropped.
  const auto done = static_cast<std::size_t>(writer_.bytes_written() - before);
  const std::string_view lost = bytes.substr(std::max(done, lines_from));
  dropped_ += static_cast<std::uint64_t>(std::count(lost.begin(), lost.end(), '\n')) + (fragment && !lost.empty());
  drop_reason_ = written.error().to_string();
  in_fragment_ = false;
  return written;
}

WriteResult LogLineWriter::write(std::string_view chunk) {
  const std::size_t last = chunk.rfind('\n');
  if (last == std::string_view::npos) {
    pending_.append(chunk);
    return write_long_pending();
  }
  const std::string_view complete = chunk.substr(0, last + 1);
  WriteResult written;
  if (pending_.empty() && complete.find('\r') == std::string_view::npos) {
    // The usual case, already framed as the log wants it: no copy.
    written = emit(complete, false);
  } else {
    out_.clear();
    for (std::size_t start = 0, end; start < complete.size(); start = end + 1) {
      end = complete.find('\n', start);
      const std::string_view piece = complete.substr(start, end - start);
      if (pending_.empty()) {
        append_line(out_, piece);
      } else {
        pending_.append(piece);
        append_line(out_, pending_);
        pending_.clear();
      }
    }
    written = emit(out_, false);
  }
  pending_.assign(chunk.substr(last + 1));
  if (!written) return written;
  return write_long_pending();
}

WriteResult LogLineWriter::write_long_pending() {
  if (pending_.size() <= kMaxPendingLine) return {};
  // A last "\r" waits: the next chunk may make it half of a "\r\n".
  const bool keep_cr = pending_.back() == '\r';
  WriteResult written = emit(std::string_view(pending_).substr(0, pending_.size() - (keep_cr ? 1 : 0)), true);
  // Not assign(keep_cr ? "\r" : ""): g++ 12 warns of an overflow there.
  if (keep_cr) {
    pending_.assign(1, '\r');
  } else {
    pending_.clear();
  }
  return written;
}

WriteResult LogLineWriter::write_notice() {
  if (dropped_ == 0) return {};
  return emit({}, false);
}

std::string LogLineWriter::notice() const {
  if (dropped_ == 0) return {};
  return fmt::format(kDroppedLinesNotice, dropped_, drop_reason_);
}

WriteResult LogLineWriter::finish() {
  if (pending_.empty()) return {};
  out_ = std::move(pending_);
  pending_.clear();
  out_.push_back('\n');
  return emit(out_, false);
}

}  // namespace brindle::utils
