#pragma once
// The engine's own helper programs (the log relay, the fetch helper): found
// beside the running executable, so that a build tree and an unpacked
// package work where they lie, else where they are installed.
#include <filesystem>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace brindle::utils::os {

// "program '{name}' found neither beside {executable} nor at {installed}"
// when neither is an executable regular file.
error::Expected<std::filesystem::path, std::string> find_companion_program(std::string_view name,
                                                                          const std::filesystem::path& installed);

}  // namespace brindle::utils::os
