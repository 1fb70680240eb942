#include "utils/os/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace brindle::utils::os {

IoResult<DescriptorLimit> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return error::unexpected(error::IoError::from_errno(errno));
  return DescriptorLimit{limit.rlim_cur, limit.rlim_max};
}

IoResult<DescriptorLimit> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return error::unexpected(error::IoError::from_errno(errno));
  const DescriptorLimit before{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return before;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return error::unexpected(error::IoError::from_errno(errno));
  return before;
}

}  // namespace brindle::utils::os
