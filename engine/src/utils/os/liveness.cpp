#include "utils/os/liveness.hpp"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace brindle::utils::os {

InstanceCheck check_instance(const System& system, std::int64_t pid, utils::Timestamp recorded_start,
                             const ProcessSnapshot* table) {
  InstanceCheck check;
  check.leader = system.identify(pid, recorded_start);
  if (check.leader.identity == Identity::Recorded) {
    check.liveness = InstanceLiveness::Alive;
    return check;
  }
  auto unknown = [&check](error::IoError failure) {
    check.liveness = InstanceLiveness::Unknown;
    check.failure = std::move(failure);
    return check;
  };
  if (check.leader.identity == Identity::Unknown) return unknown(*check.leader.failure);
  // Another process under the PID (or a protected PID): the whole group had
  // ended before the PID could be given out again.
  if (check.leader.identity == Identity::Other) return check;
  if (system.signaller->probe_group(pid).liveness == Liveness::Gone) return check;

  std::optional<ProcessSnapshot> fresh;
  if (!table) {
    auto taken = system.processes->snapshot();
    // Without the table the members can be shown neither ours nor gone.
    if (!taken) return unknown(std::move(taken).error());
    fresh = std::move(taken).value();
    table = &*fresh;
  }
  std::vector<pid_t> members;
  for (const auto& entry : table->entries()) {
    if (entry.pgrp == pid && entry.pid != pid && !entry.is_zombie()) members.push_back(entry.pid);
  }
  if (members.empty()) return check;

  const auto boot = system.processes->boot_time();
  if (!boot && is_system_refusal(boot.error().code)) return unknown(boot.error());
  bool own = boot && recorded_start >= utils::Timestamp(std::chrono::seconds(*boot));
  std::vector<pid_t> live;
  for (pid_t member : members) {
    if (!own) break;
    auto started = system.processes->start_time(member);
    if (!started) {
      if (started.error().code == std::errc::no_such_process) continue;  // ended meanwhile
      if (is_system_refusal(started.error().code)) return unknown(std::move(started).error());
      own = false;
      break;
    }
    if (*started + kStartTimeTolerance < recorded_start) own = false;
    live.push_back(member);
  }
  if (!own) {
    check.stranger_group = true;
    return check;
  }
  if (live.empty()) return check;
  check.liveness = InstanceLiveness::AliveWithoutLeader;
  check.members = std::move(live);
  return check;
}

namespace {

// The wall clock's distance from the boot clock: what btime, and so every
// start time read from /proc, follows.
std::chrono::nanoseconds wall_minus_boot() {
  timespec wall{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return std::chrono::seconds(wall.tv_sec - boot.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - boot.tv_nsec);
}

}  // namespace

std::optional<ExitWatch> ExitWatch::open(const System& system, std::int64_t pid, utils::Timestamp recorded_start) {
  if (is_protected_pid(pid, system.engine)) return std::nullopt;
  const auto offset = wall_minus_boot();
  auto fd = system.processes->open_exit_watch(static_cast<pid_t>(pid));
  if (!fd) return std::nullopt;
  const auto check = check_instance(system, pid, recorded_start);
  if (check.liveness != InstanceLiveness::Alive || check.leader.liveness != Liveness::Alive) return std::nullopt;
  return ExitWatch(std::move(fd).value(), offset);
}

bool ExitWatch::clock_steady() const {
  const auto moved = wall_minus_boot() - wall_minus_boot_;
  return std::chrono::abs(moved) <= kClockSlack;
}

std::vector<bool> exited(const std::vector<const ExitWatch*>& watches) {
  std::vector<pollfd> fds(watches.size());
  for (std::size_t i = 0; i < watches.size(); ++i) fds[i] = pollfd{watches[i]->fd(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(fds.data(), fds.size(), 0);
  } while (ready < 0 && errno == EINTR);
  std::vector<bool> out(watches.size(), ready < 0);
  if (ready > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) out[i] = fds[i].revents != 0;
  }
  return out;
}

}  // namespace brindle::utils::os
