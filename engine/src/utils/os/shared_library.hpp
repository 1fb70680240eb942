#pragma once
// A system library mapped at run time, the first time it is needed, and kept
// for the rest of the process. The download and unpacking libraries pull in
// some thirty more (TLS, Kerberos, LDAP, XML, compressors) whose pages and
// constructors an engine that only supervises never needs.
#include <string>
#include <vector>

#include "error/expected.hpp"

namespace brindle::utils::os {

class SharedLibrary {
 public:
  // dlopen with every symbol bound now and none exported to later loads;
  // the error is the loader's own text.
  static error::Expected<SharedLibrary, std::string> open(const char* soname);

  // Points `function` at the library's `name`, or at nothing, remembering
  // the name for complete().
  template <class F>
  void bind(F*& function, const char* name) {
    function = reinterpret_cast<F*>(address(name));
  }

  // "{soname} lacks a, b" when a bind found nothing: a library older than
  // the one the program was built against.
  error::Expected<void, std::string> complete() const;

 private:
  explicit SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void* address(const char* name);

  std::string soname_;
  void* handle_;  // never closed: tables of its functions live as long as the process
  std::vector<std::string> missing_;
};

}  // namespace brindle::utils::os
