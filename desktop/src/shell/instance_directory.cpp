#include "shell/instance_directory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace brindle::desktop::shell {

std::filesystem::path instance_directory(std::string_view identifier) {
  // A relative value would name a directory below wherever the program runs.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return std::filesystem::path(runtime_dir) / identifier;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

}  // namespace brindle::desktop::shell
