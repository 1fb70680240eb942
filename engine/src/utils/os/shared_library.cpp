#include "utils/os/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brindle::utils::os {

error::Expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return error::unexpected(std::string(why ? why : soname));
  }
  return SharedLibrary(soname, handle);
}

void* SharedLibrary::address(const char* name) {
  void* found = ::dlsym(handle_, name);
  if (!found) missing_.emplace_back(name);
  return found;
}

error::Expected<void, std::string> SharedLibrary::complete() const {
  if (missing_.empty()) return {};
  return error::unexpected(fmt::format("{} lacks {}", soname_, fmt::join(missing_, ", ")));
}

}  // namespace brindle::utils::os
