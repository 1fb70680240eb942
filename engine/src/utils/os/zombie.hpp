#pragma once
// Whether a process has exited but not been reaped yet. Such a process still
// answers signal 0, so the stop side asks this after SIGKILL to tell a dead
// leader from one that survived.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/os/process_table.hpp"

namespace brindle::utils::os {

class ZombieCheck {
 public:
  virtual ~ZombieCheck() = default;
  virtual bool is_zombie(pid_t pid) = 0;
};

// A fresh process-table snapshot first; when it does not show the process as
// a zombie (missing, unreadable, or another state), `ps -p PID -o stat=`.
// Blocks until ps exits.
class LinuxZombieCheck final : public ZombieCheck {
 public:
  // `search_path` finds ps; the engine's PATH when unset.
  explicit LinuxZombieCheck(ProcessTable& table, std::optional<std::string> search_path = std::nullopt)
      : table_(table), search_path_(std::move(search_path)) {}
  bool is_zombie(pid_t pid) override;

 private:
  ProcessTable& table_;
  std::optional<std::string> search_path_;
};

// ps's verdict alone: its exit status must be 0 and its output, taken as
// UTF-8 with invalid bytes replaced and trimmed, must begin with "Z". A ps
// that cannot start or fails says "not a zombie".
bool ps_reports_zombie(pid_t pid, const std::optional<std::string>& search_path = std::nullopt);

// The judgement on ps's output, apart from running it.
bool ps_stat_is_zombie(std::string_view output);

}  // namespace brindle::utils::os
