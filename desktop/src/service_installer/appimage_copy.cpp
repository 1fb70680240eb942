/*
 * Finds out from APPIMAGE and APPDIR whether a program sits inside a mounted image and, if so,
 * copies it and two helpers into a private directory and answers the copy's path.
 * daemon_outside_appimage drives the work: lies_below tests containment, copy_atomically replaces
 * one file at a time, and copy_failed words a failure. The program goes first and the helpers
 * after it; the first failure ends the run and leaves files already replaced in place.
 */
#include "service_installer/appimage_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orchestrator/config.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;

// The daemon looks for its helpers beside its own executable.
constexpr std::string_view kHelperNames[] = {"brindle-log-relay", "brindle-fetch"};

error::Unexpected<std::string> copy_failed(const fs::path& file, int error_number) {
  return error::unexpected(std::string(kDaemonCopyFailed) + file.string() + ": " + std::strerror(error_number));
}

// Compares whole path components after resolving links, so /tmp/ab is not below /tmp/a, as a text
// prefix test would say. /a/b/c lies below /a/b because "c" is left over; /a/b itself does not, as
// nothing is left. A path that cannot be resolved counts as outside.
bool lies_below(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  const fs::path real_file = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec || real_dir.empty()) return false;
  auto f = real_file.begin();
  for (auto d = real_dir.begin(); d != real_dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // the trailing "" of a path ending in "/"
    if (f == real_file.end() || *f != *d) return false;
  }
  return f != real_file.end();
}

// `from` as `to`, whole or not at all: a temporary file beside `to`,
// synced, then renamed over it (a running daemon keeps its old file).
TextResult<void> copy_atomically(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return copy_failed(from, errno);
  // rename cannot cross file systems, so the temporary file must share the target's directory.
  std::string temporary = to.parent_path().string();
  temporary += "/.";
  temporary += to.filename().native();
  temporary += ".XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    // close may overwrite errno, so the reason is kept first.
    const int saved = errno;
    ::close(in);
    return copy_failed(to, saved);
  }
  int failure = 0;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) failure = errno;
      break;
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    for (ssize_t written = 0; written < n && failure == 0;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno != EINTR) failure = errno;
      if (w > 0) written += w;
    }
    if (failure != 0) break;
  }
  // mkostemp creates the file as 0600, which could not be executed.
  if (failure == 0 && ::fchmod(out, 0755) != 0) failure = errno;
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (failure == 0 && ::fsync(out) != 0) failure = errno;
  if (::close(out) != 0 && failure == 0) failure = errno;
  ::close(in);
  if (failure == 0 && ::rename(temporary.c_str(), to.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return copy_failed(to, failure);
  }
  return {};
}

}  // namespace

fs::path appimage_daemon_dir() { return orchestrator::default_data_dir() / "bin"; }

TextResult<fs::path> daemon_outside_appimage(const fs::path& program) {
  const char* image = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (image == nullptr || image[0] == '\0' || appdir == nullptr || appdir[0] != '/' ||
      !lies_below(program, appdir)) {
    return program;
  }
  const fs::path dir = appimage_daemon_dir();
  std::error_code ec;
  // An error here is not examined: if the parent is missing, the mkdir below fails and reports it.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return copy_failed(dir, errno);
  // mkdir leaves an existing directory's mode alone, so the mode is set again here.
  if (::chmod(dir.c_str(), 0700) != 0) return copy_failed(dir, errno);
  const fs::path copy = dir / program.filename();
  if (auto copied = copy_atomically(program, copy); !copied) return error::unexpected(std::move(copied).error());
  for (std::string_view helper : kHelperNames) {
    if (auto copied = copy_atomically(program.parent_path() / helper, dir / helper); !copied) {
      return error::unexpected(std::move(copied).error());
    }
  }
  return copy;
}

}  // namespace brindle::desktop::service_installer
