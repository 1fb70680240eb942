#pragma once
// The engine's limit of open descriptors (RLIMIT_NOFILE). A session or user
// service starts programs with a soft limit of 1,024 and a far higher hard
// one; the engine holds the connections of every site it serves, so it
// takes the hard one for itself at start.
#include <cstdint>

#include "utils/os/errno.hpp"

namespace brindle::utils::os {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // RLIM_INFINITY shows as the largest value
};

IoResult<DescriptorLimit> descriptor_limit();

// Raises the soft limit to the hard one; the limits as they were before.
IoResult<DescriptorLimit> raise_descriptor_limit();

}  // namespace brindle::utils::os
