#pragma once
// The process table: one snapshot of every process the engine can see, read
// from /proc/<pid>/stat. Stop and discovery take a fresh snapshot per
// question; nothing is cached.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/os/errno.hpp"

namespace brindle::utils::os {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // the kernel's state letter: R, S, D, Z, T, ...
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::string comm;              // the kernel's command name, at most 15 bytes

  bool is_zombie() const { return state == 'Z'; }
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

class ProcessSnapshot {
 public:
  ProcessSnapshot() = default;
  explicit ProcessSnapshot(std::vector<ProcessEntry> entries);

  // Ordered by PID.
  const std::vector<ProcessEntry>& entries() const { return entries_; }
  const ProcessEntry* find(pid_t pid) const;
  // Direct children only, in PID order; never `pid` itself.
  std::vector<pid_t> children_of(pid_t pid) const;

 private:
  std::vector<ProcessEntry> entries_;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Fails only when /proc itself cannot be read; processes that vanish or
  // hide their entry during the walk are left out.
  virtual IoResult<ProcessSnapshot> snapshot() = 0;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  IoResult<ProcessSnapshot> snapshot() override;
};

// One line of /proc/<pid>/stat. The command name sits in parentheses and may
// itself hold blanks and parentheses, so it ends at the last ')'.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text);

}  // namespace brindle::utils::os
