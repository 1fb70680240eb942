#pragma once
// This process's own figures, from /proc/self and getrusage(2). A figure
// that cannot be read is 0.
#include <cstdint>

namespace brindle::desktop::devtools {

struct ProcessMetrics {
  // Since the process started (its start time in /proc/self/stat).
  std::uint64_t uptime_ms = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t cpu_user_ms = 0;
  std::uint64_t cpu_system_ms = 0;
  std::uint32_t threads = 0;
  std::uint32_t open_fds = 0;
};

ProcessMetrics read_process_metrics();

}  // namespace brindle::desktop::devtools
