#pragma once
// Error values of the operating-system layer: a bare errno where callers
// branch on it (signals), an IoError where they only report it.
#include <string>

#include "error/error.hpp"

namespace brindle::utils::os {

template <class T>
using IoResult = error::Expected<T, error::IoError>;

struct Errno {
  int code = 0;

  // "EPERM: Operation not permitted": the symbolic name, then the description.
  std::string to_string() const;
  friend bool operator==(const Errno&, const Errno&) = default;
};

}  // namespace brindle::utils::os
