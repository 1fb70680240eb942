#pragma once
// The whole of a regular file, read through a file descriptor with a size
// cap: a directory, a FIFO or a device never blocks the reader or grows its
// buffer without bound.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/os/errno.hpp"

namespace brindle::utils::os {

inline constexpr std::string_view kNotRegularFile = "not a regular file (a FIFO, socket or device)";

// "file is larger than the limit of {max_bytes} bytes"
std::string file_too_large(std::size_t max_bytes);

// The file's bytes. Failures: the OS error of open(2) or read(2); EISDIR's
// text for a directory; kNotRegularFile for any other file that is not
// regular; file_too_large when it holds more than `max_bytes` (also when it
// grows past them while being read).
IoResult<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace brindle::utils::os
