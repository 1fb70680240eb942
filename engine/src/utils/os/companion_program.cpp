#include "utils/os/companion_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace brindle::utils::os {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

error::Expected<fs::path, std::string> find_companion_program(std::string_view name, const fs::path& installed) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / name;
    if (is_executable_file(beside)) return beside;
  }
  if (is_executable_file(installed)) return installed;
  return error::unexpected(fmt::format("program '{}' found neither beside {} nor at {}", name,
                                       ec ? std::string("the engine") : self.string(), installed.string()));
}

}  // namespace brindle::utils::os
