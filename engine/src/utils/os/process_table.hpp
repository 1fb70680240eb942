#pragma once
// The process table: one snapshot of every process the engine can see, read
// from /proc/<pid>/stat, and the start time of one process. Nothing is
// cached: the stop side takes a fresh snapshot per question, a discovery
// pass one per pass.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/os/errno.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils::os {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // the kernel's state letter: R, S, D, Z, T, ...
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::string comm;              // the kernel's command name, at most 15 bytes
  pid_t session = 0;             // the session's ID: a program that daemonizes makes its own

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
  // When `pid` started, as wall-clock time; ESRCH when no such process.
  virtual IoResult<utils::Timestamp> start_time(pid_t pid) = 0;
  // One process's entry; ESRCH when no such process. By default looked up in
  // a fresh snapshot.
  virtual IoResult<ProcessEntry> entry(pid_t pid);
  // The boot time in whole seconds since 1970 (btime).
  virtual IoResult<std::int64_t> boot_time() = 0;
  // A descriptor that turns readable once `pid` has exited (a pidfd), for
  // watching a process without reading /proc again. By default none (ENOSYS):
  // a table that is no kernel's has no process to watch.
  virtual IoResult<UniqueFd> open_exit_watch(pid_t pid);
  // Whether open_exit_watch can give one; what the system's tables answer
  // may then be taken as lasting until the kernel reports a change.
  virtual bool watches_exits() const { return false; }
  // The environment `pid` was started with, as the process has left it in
  // its memory (/proc/<pid>/environ: entries ended by NUL), and its real
  // user ID. Only the process's own user (or root) may read the
  // environment. By default neither can be read (ENOSYS).
  virtual IoResult<std::string> environment(pid_t pid);
  virtual IoResult<uid_t> real_uid(pid_t pid);
};

class LinuxProcessTable final : public ProcessTable {
 public:
  IoResult<ProcessSnapshot> snapshot() override;
  // Field 22 of /proc/<pid>/stat (clock ticks after boot) on top of btime of
  // /proc/stat. btime is the kernel's wall clock minus its boot clock, read
  // afresh each time, so a step of the wall clock moves every start with it.
  IoResult<utils::Timestamp> start_time(pid_t pid) override;
  IoResult<ProcessEntry> entry(pid_t pid) override;
  IoResult<std::int64_t> boot_time() override;
  // pidfd_open(2), Linux 5.3 and later.
  IoResult<UniqueFd> open_exit_watch(pid_t pid) override;
  bool watches_exits() const override { return true; }
  IoResult<std::string> environment(pid_t pid) override;
  IoResult<uid_t> real_uid(pid_t pid) override;
};

// Whether `environ` (entries ended by NUL, as /proc/<pid>/environ holds
// them) has the entry `entry` ("NAME=value") exactly.
bool environment_holds(std::string_view environ, std::string_view entry);

// The real user ID on the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> parse_real_uid(std::string_view proc_status);

// One line of /proc/<pid>/stat. The command name sits in parentheses and may
// itself hold blanks and parentheses, so it ends at the last ')'.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in whole seconds since 1970.
std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat);

// A start `ticks` clock ticks after a boot at `boot_seconds`, as wall-clock time.
utils::Timestamp start_after_boot(std::int64_t boot_seconds, std::uint64_t ticks, std::int64_t ticks_per_second);

}  // namespace brindle::utils::os
