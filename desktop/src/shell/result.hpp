#pragma once
// The window shell's failures are plain texts (the desktop shell's own
// operations report text, not BrindleError).
#include <string>

#include "error/expected.hpp"

namespace brindle::desktop::shell {

template <class T>
using ShellResult = error::Expected<T, std::string>;

}  // namespace brindle::desktop::shell
