#pragma once
// What the inspector asks the application at each metrics call, beside what
// it reads of /proc/self and of the log collector itself.
#include <cstdint>
#include <map>
#include <string>

namespace brindle::desktop::devtools {

struct ApplicationMetrics {
  std::uint32_t runtime_workers = 0;
  // "embedded" or "external".
  std::string service_mode;
  // Commands the page invoked, refusals included, and those refused.
  std::uint64_t command_calls_total = 0;
  std::uint64_t command_refusals_total = 0;
  // By kind, as the shell counts them ("opener", "fs", ...).
  std::map<std::string, std::uint64_t> command_calls;
};

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // Called on an inspector thread: reads counters, never waits for a lock
  // that a task may hold across an await.
  virtual ApplicationMetrics application_metrics() const = 0;
};

}  // namespace brindle::desktop::devtools
