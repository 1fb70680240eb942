#pragma once
// The first `count` cores this thread may run on. A test that pins itself to
// a few cores takes them from its own mask: a CI runner's cpuset need not
// hold cores 0 and 1, and pinning to a core outside it fails.
#include <sched.h>

namespace brindle::testing {

inline cpu_set_t first_allowed_cpus(int count) {
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return chosen;
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &chosen);
  }
  return chosen;
}

}  // namespace brindle::testing
