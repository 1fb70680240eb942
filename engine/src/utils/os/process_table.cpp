#include "utils/os/process_table.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "utils/os/proc_dir.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os {
namespace {

// Fields after the command name, counted from the state letter (field 3 of proc(5)).
constexpr std::size_t kPpidField = 1;
constexpr std::size_t kPgrpField = 2;
constexpr std::size_t kSessionField = 3;
constexpr std::size_t kStartTimeField = 19;

template <class N>
bool parse_number(std::string_view text, N& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Reads a small /proc file whole, relative to `dir_fd`. ESRCH (the process
// exited between open and read) and ENOENT both come back as errors.
IoResult<std::string> read_proc_file(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(error::IoError::from_errno(errno));
  std::string text;
  std::array<char, 1024> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(error::IoError::from_errno(errno));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::array<char, 32> stat_name(pid_t pid) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "%d/stat", static_cast<int>(pid));
  return name;
}

std::string proc_path(pid_t pid, std::string_view file) {
  return std::string(detail::kProcRoot) + "/" + std::to_string(pid) + "/" + std::string(file);
}

}  // namespace

std::optional<ProcessEntry> parse_proc_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

  ProcessEntry entry;
  auto pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_number(pid_text, entry.pid)) return std::nullopt;
  entry.comm = std::string(text.substr(open + 1, close - open - 1));

  std::vector<std::string_view> fields;
  auto rest = text.substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() <= kStartTimeField || fields[0].size() != 1) return std::nullopt;
  entry.state = fields[0][0];
  if (!parse_number(fields[kPpidField], entry.ppid) || !parse_number(fields[kPgrpField], entry.pgrp) ||
      !parse_number(fields[kSessionField], entry.session) ||
      !parse_number(fields[kStartTimeField], entry.start_time)) {
    return std::nullopt;
  }
  return entry;
}

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view kKey = "btime ";
  std::size_t at = 0;
  while (at < proc_stat.size()) {
    auto end = std::min(proc_stat.find('\n', at), proc_stat.size());
    auto line = proc_stat.substr(at, end - at);
    if (line.starts_with(kKey)) {
      std::int64_t seconds = 0;
      if (!parse_number(line.substr(kKey.size()), seconds) || seconds < 0) return std::nullopt;
      return seconds;
    }
    at = end + 1;
  }
  return std::nullopt;
}

utils::Timestamp start_after_boot(std::int64_t boot_seconds, std::uint64_t ticks, std::int64_t ticks_per_second) {
  const auto per_second = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks_per_second, 1));
  const auto whole = std::chrono::seconds(static_cast<std::int64_t>(ticks / per_second));
  const auto part = std::chrono::nanoseconds(static_cast<std::int64_t>((ticks % per_second) * 1'000'000'000 / per_second));
  return utils::Timestamp(std::chrono::seconds(boot_seconds)) + whole + part;
}

ProcessSnapshot::ProcessSnapshot(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
}

const ProcessEntry* ProcessSnapshot::find(pid_t pid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), pid,
                             [](const ProcessEntry& e, pid_t p) { return e.pid < p; });
  return it != entries_.end() && it->pid == pid ? &*it : nullptr;
}

std::vector<pid_t> ProcessSnapshot::children_of(pid_t pid) const {
  std::vector<pid_t> children;
  for (const auto& e : entries_) {
    if (e.ppid == pid && e.pid != pid) children.push_back(e.pid);
  }
  return children;
}

IoResult<ProcessSnapshot> LinuxProcessTable::snapshot() {
  std::vector<ProcessEntry> entries;
  auto walked = detail::for_each_process([&](int proc_fd, pid_t pid) {
    if (auto text = read_proc_file(proc_fd, stat_name(pid).data())) {
      if (auto entry = parse_proc_stat(*text)) entries.push_back(std::move(*entry));
    }
    return true;
  });
  if (!walked) return unexpected(std::move(walked).error());
  return ProcessSnapshot(std::move(entries));
}

IoResult<ProcessEntry> ProcessTable::entry(pid_t pid) {
  auto table = snapshot();
  if (!table) return unexpected(std::move(table).error());
  const auto* found = table->find(pid);
  if (!found) return unexpected(error::IoError::from_errno(ESRCH));
  return *found;
}

IoResult<ProcessEntry> LinuxProcessTable::entry(pid_t pid) {
  if (pid <= 0) return unexpected(error::IoError::from_errno(ESRCH));
  auto text = read_proc_file(AT_FDCWD, (std::string(detail::kProcRoot) + "/" + stat_name(pid).data()).c_str());
  if (!text) {
    // No /proc entry: the process is gone.
    if (text.error().code == std::errc::no_such_file_or_directory) return unexpected(error::IoError::from_errno(ESRCH));
    return unexpected(std::move(text).error());
  }
  auto entry = parse_proc_stat(*text);
  if (!entry) return unexpected(error::IoError::from_errno(EINVAL, "unreadable /proc/<pid>/stat"));
  return std::move(*entry);
}

IoResult<UniqueFd> ProcessTable::open_exit_watch(pid_t) { return unexpected(error::IoError::from_errno(ENOSYS)); }

IoResult<UniqueFd> LinuxProcessTable::open_exit_watch(pid_t pid) {
  if (pid <= 0) return unexpected(error::IoError::from_errno(ESRCH));
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return unexpected(error::IoError::from_errno(errno));
  return fd;
}

IoResult<std::string> ProcessTable::environment(pid_t) { return unexpected(error::IoError::from_errno(ENOSYS)); }
IoResult<uid_t> ProcessTable::real_uid(pid_t) { return unexpected(error::IoError::from_errno(ENOSYS)); }

IoResult<std::string> LinuxProcessTable::environment(pid_t pid) {
  if (pid <= 0) return unexpected(error::IoError::from_errno(ESRCH));
  return read_proc_file(AT_FDCWD, proc_path(pid, "environ").c_str());
}

IoResult<uid_t> LinuxProcessTable::real_uid(pid_t pid) {
  if (pid <= 0) return unexpected(error::IoError::from_errno(ESRCH));
  auto text = read_proc_file(AT_FDCWD, proc_path(pid, "status").c_str());
  if (!text) return unexpected(std::move(text).error());
  auto uid = parse_real_uid(*text);
  if (!uid) return unexpected(error::IoError::from_errno(EINVAL, "no Uid line in /proc/<pid>/status"));
  return *uid;
}

bool environment_holds(std::string_view environ, std::string_view entry) {
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    if (environ.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
}

std::optional<uid_t> parse_real_uid(std::string_view proc_status) {
  constexpr std::string_view kUid = "Uid:";
  std::size_t at = 0;
  while (at < proc_status.size()) {
    auto end = proc_status.find('\n', at);
    if (end == std::string_view::npos) end = proc_status.size();
    auto line = proc_status.substr(at, end - at);
    if (line.starts_with(kUid)) {
      line.remove_prefix(kUid.size());
      const auto first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return std::nullopt;
      line.remove_prefix(first);
      line = line.substr(0, line.find_first_of(" \t"));
      uid_t uid = 0;
      if (!parse_number(line, uid)) return std::nullopt;
      return uid;
    }
    at = end + 1;
  }
  return std::nullopt;
}

IoResult<std::int64_t> LinuxProcessTable::boot_time() {
  auto stat = read_proc_file(AT_FDCWD, "/proc/stat");
  if (!stat) return unexpected(std::move(stat).error());
  auto boot = parse_boot_time(*stat);
  if (!boot) return unexpected(error::IoError::from_errno(EINVAL, "no btime in /proc/stat"));
  return *boot;
}

IoResult<utils::Timestamp> LinuxProcessTable::start_time(pid_t pid) {
  auto found = entry(pid);
  if (!found) return unexpected(std::move(found).error());
  auto boot = boot_time();
  if (!boot) return unexpected(std::move(boot).error());
  return start_after_boot(*boot, found->start_time, ::sysconf(_SC_CLK_TCK));
}

}  // namespace brindle::utils::os
