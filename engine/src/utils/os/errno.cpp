#include "utils/os/errno.hpp"

#include <cstring>

#include <fmt/format.h>

namespace brindle::utils::os {

std::string Errno::to_string() const {
  // The _np lookups return static strings: no buffer, no locale, thread-safe.
  const char* name = ::strerrorname_np(code);
  const char* description = ::strerrordesc_np(code);
  return fmt::format("{}: {}", name ? std::string(name) : fmt::format("errno {}", code),
                     description ? description : "Unknown error");
}

}  // namespace brindle::utils::os
