#include "reconciler/state/marker_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manifest/service.hpp"
#include "utils/log/log.hpp"
#include "utils/os/read_file.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "utils/os/private_files.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::string_view kTarget = "brindle::reconciler::store";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// A marker holds one service of a manifest (at most 10 MiB) and its status;
// JSON escapes may make it longer than the manifest's text.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024 * 1024;

using utils::os::UniqueDir;
using utils::os::UniqueFd;

std::string errno_text(int err) { return error::IoError::from_errno(err).to_string(); }

std::string display(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

// The temporary file of one save, removed on every way out unless the rename
// made it the marker (or it was never ours).
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (armed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// What an errno of opening or reading a marker says about the file. Only
// the file's own shape counts against it: EINVAL and EFBIG are what
// read_whole_file reports for a file that is not regular or too large.
MarkerFault fault_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return MarkerFault::Missing;
    case EISDIR:
    case EINVAL:
    case EFBIG:
    case ELOOP:
      return MarkerFault::Content;
    default:
      return MarkerFault::System;
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

bool is_plain_component(std::string_view name) { return manifest::is_usable_service_name(name); }

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> create_directories(const std::filesystem::path& dir, std::string_view failed) {
  const std::error_code ec = utils::os::create_private_directories(dir);
  if (ec) return unexpected(BrindleError::file_system(dir, fmt::format("{}: {}", failed, error::IoError{ec, {}}.to_string())));
  return {};
}

MarkerRead<std::string> read_marker_text(const std::filesystem::path& path) {
  auto failed = [&](MarkerFault fault, std::string_view why) {
    return error::unexpected(MarkerReadError{
        fault, BrindleError::file_system(path, fmt::format("Failed to read marker file: {}", why))});
  };
  auto text = utils::os::read_whole_file(path, kMaxMarkerBytes);
  if (!text) return failed(fault_of(text.error().code.value()), text.error().to_string());
  if (!utils::is_valid_utf8(*text)) return failed(MarkerFault::Content, kNotUtf8);
  return std::move(*text);
}

Result<void> write_marker_atomically(const std::filesystem::path& marker_path, std::string_view text,
                                     int* failed_errno) {
  const auto dir = marker_path.parent_path();
  TempFile temp(dir / fmt::format(".{}.{}.tmp", kMarkerFileName, utils::uuid_v4()));
  auto failed = [&](std::string_view step, int err) {
    if (failed_errno != nullptr) *failed_errno = err;
    return unexpected(BrindleError::file_system(temp.path(), fmt::format("{}: {}", step, errno_text(err))));
  };

  // O_EXCL: the name is fresh, and a file that somehow stands there already
  // is not ours to truncate or to remove.
  UniqueFd fd(::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    int err = errno;
    temp.disarm();
    return failed("Failed to create temp file", err);
  }
  if (int err = write_all(fd.get(), text); err != 0) return failed("Failed to write to temp file", err);
  if (::fsync(fd.get()) != 0) return failed("Failed to sync temp file", errno);
  if (::close(fd.release()) != 0) return failed("Failed to write to temp file", errno);
  if (::rename(temp.path().c_str(), marker_path.c_str()) != 0) {
    const int err = errno;
    return failed(fmt::format("Failed to rename to {}", display(marker_path)), err);
  }
  temp.disarm();

  // The rename is only durable once the directory is; the marker is in place
  // either way, so a failure here does not fail the save.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0 || ::fsync(dir_fd.get()) != 0) {
    log::warn(kTarget, "Failed to sync service directory {}: {}", display(dir), errno_text(errno));
  }
  return {};
}

error::Expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return error::unexpected(errno_text(errno));
  return {};
}

error::Expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& marker_path) {
  int err = EEXIST;
  // A second attempt only when a file of that very nanosecond exists.
  for (int attempt = 0; attempt < 3 && err == EEXIST; ++attempt) {
    auto aside = marker_path;
    aside += fmt::format(".corrupt-{}", utils::format_rfc3339(utils::now_utc()));
    if (::renameat2(AT_FDCWD, marker_path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    err = errno;
  }
  return error::unexpected(errno_text(err));
}

void remove_dir_if_empty(const std::filesystem::path& dir) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) return;
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) break;  // the end, or a failed read: both count as empty
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  d.reset();
  if (empty) ::rmdir(dir.c_str());
}

namespace {

// One entry of the services directory at `path`.
Result<std::optional<ScannedDir>> scan_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (fault_of(err) == MarkerFault::Missing) return std::nullopt;  // a dangling link, or gone
    return unexpected(BrindleError::file_system(
        path, fmt::format("Failed to read service directory {}: {}", display(path), errno_text(err))));
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  std::string name = path.filename().native();
  if (!utils::is_valid_utf8(name)) return ScannedDir{path, false, std::move(name), {}, std::string()};
  auto marker = path / kMarkerFileName;
  auto text = read_marker_text(marker);
  if (!text && text.error().fault == MarkerFault::Missing) return std::nullopt;
  return ScannedDir{path, true, std::move(name), std::move(marker), std::move(text)};
}

}  // namespace

Result<std::vector<ScannedDir>> scan_services_dir(const std::filesystem::path& services_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(services_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<ScannedDir>{};
  if (ec) {
    return unexpected(BrindleError::file_system(
        services_dir, fmt::format("Failed to read services directory: {}", error::IoError{ec, {}}.to_string())));
  }
  std::vector<ScannedDir> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto entry = scan_entry(it->path());
    if (!entry) return unexpected(std::move(entry).error());
    if (*entry) out.push_back(std::move(**entry));
  }
  if (ec) return unexpected(BrindleError::io(error::IoError{ec, {}}));
  return out;
}

Result<std::optional<ScannedDir>> scan_service_dir(const std::filesystem::path& services_dir, const std::string& name) {
  return scan_entry(services_dir / name);
}

}  // namespace brindle::reconciler
