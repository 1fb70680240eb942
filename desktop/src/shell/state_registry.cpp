/*
 * Supplies the registry's type names for its list of registrations, demangled where the C++
 * runtime can do it and raw otherwise.
 */
#include "shell/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace brindle::desktop::shell {

std::string StateRegistry::readable_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Outside templates the last "::" ends the namespaces.
  if (name.find('<') == std::string::npos) {
    // "brindle::Slot" becomes "Slot"; a template name stays whole, as its last "::" may lie inside
    // an argument.
    if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  }
  return name;
}

}  // namespace brindle::desktop::shell
