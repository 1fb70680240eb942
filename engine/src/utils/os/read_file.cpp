#include "utils/os/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os {

std::string file_too_large(std::size_t max_bytes) {
  return fmt::format("file is larger than the limit of {} bytes", max_bytes);
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  // The file type is checked on the open descriptor, so a swap of the path
  // after a stat cannot slip a special file in.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return error::unexpected(error::IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error::unexpected(error::IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return error::unexpected(error::IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return error::unexpected(
        error::IoError{std::make_error_code(std::errc::invalid_argument), std::string(kNotRegularFile)});
  }
  auto too_large = [&] {
    return error::unexpected(
        error::IoError{std::make_error_code(std::errc::file_too_large), file_too_large(max_bytes)});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    // One byte past the cap is enough to tell that the file grew beyond it.
    const std::size_t room = max_bytes - std::min(max_bytes, text.size()) + 1;
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::unexpected(error::IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

}  // namespace brindle::utils::os
