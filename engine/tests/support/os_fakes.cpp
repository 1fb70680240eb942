#include "support/os_fakes.hpp"

#include <cerrno>

#include "runtime/task.hpp"

namespace brindle::testing {

using utils::os::IoResult;
using utils::os::Liveness;
using utils::os::ProbeResult;
using utils::os::SignalResult;

IoResult<std::vector<utils::os::SocketEntry>> FakeSocketTable::list() {
  ++calls;
  if (runtime::detail::on_runtime_worker()) ++calls_on_worker;
  if (failure) return unexpected(*failure);
  return sockets;
}

IoResult<std::optional<pid_t>> FakeSocketTable::port_owner(std::uint16_t port) {
  ++calls;
  if (runtime::detail::on_runtime_worker()) ++calls_on_worker;
  if (failure) return unexpected(*failure);
  return utils::os::port_owner_in(sockets, port);
}

utils::os::SocketEntry socket_on(std::uint16_t port, std::vector<pid_t> pids, utils::os::Protocol protocol,
                                 utils::os::SocketState state) {
  utils::os::SocketEntry e;
  e.protocol = protocol;
  e.local_port = port;
  e.state = state;
  e.inode = pids.empty() ? 0 : 1;
  e.pids = std::move(pids);
  return e;
}

IoResult<utils::os::ProcessSnapshot> FakeProcessTable::snapshot() {
  ++snapshots;
  if (runtime::detail::on_runtime_worker()) ++snapshots_on_worker;
  if (failure) return unexpected(*failure);
  return utils::os::ProcessSnapshot(processes);
}

IoResult<utils::Timestamp> FakeProcessTable::start_time(pid_t pid) {
  if (auto it = start_time_failures.find(pid); it != start_time_failures.end()) return unexpected(it->second);
  if (auto it = start_times.find(pid); it != start_times.end()) return it->second;
  if (everyone_started_at) return *everyone_started_at;
  return unexpected(error::IoError::from_errno(ESRCH));
}

IoResult<utils::os::ProcessEntry> FakeProcessTable::entry(pid_t pid) {
  for (const auto& e : processes) {
    if (e.pid == pid) return e;
  }
  return unexpected(error::IoError::from_errno(ESRCH));
}

IoResult<std::int64_t> FakeProcessTable::boot_time() {
  if (!boot_seconds) return unexpected(error::IoError::from_errno(ENOSYS));
  return *boot_seconds;
}

IoResult<std::string> FakeProcessTable::environment(pid_t pid) {
  if (auto it = environments.find(pid); it != environments.end()) return it->second;
  return unexpected(error::IoError::from_errno(ENOSYS));
}

IoResult<uid_t> FakeProcessTable::real_uid(pid_t pid) {
  if (auto it = uids.find(pid); it != uids.end()) return it->second;
  return unexpected(error::IoError::from_errno(ENOSYS));
}

SignalResult FakeSignaller::signal_process(std::int64_t pid, int signal) {
  return deliver(Sent{Call::Process, pid, signal});
}

SignalResult FakeSignaller::signal_group(std::int64_t pgid, int signal) {
  return deliver(Sent{Call::Group, pgid, signal});
}

std::vector<std::int64_t> FakeSignaller::group_of(std::int64_t pgid) const {
  std::vector<std::int64_t> group{pgid};
  if (auto it = members.find(pgid); it != members.end()) group.insert(group.end(), it->second.begin(), it->second.end());
  std::erase_if(group, [this](std::int64_t pid) { return !alive.contains(pid); });
  return group;
}

void FakeSignaller::hit(std::int64_t pid, int signal) {
  auto ignored = ignores.find(pid);
  bool survives = signal == 0 || (ignored != ignores.end() && ignored->second.contains(signal));
  if (!survives) alive.erase(pid);
}

SignalResult FakeSignaller::deliver(const Sent& s) {
  sent.push_back(s);
  if (on_signal) return on_signal(s);
  if (s.call == Call::Group) {
    const auto group = group_of(s.pid);
    if (group.empty()) return unexpected(utils::os::Errno{ESRCH});
    for (auto pid : group) hit(pid, s.signal);
    return {};
  }
  if (!alive.contains(s.pid)) return unexpected(utils::os::Errno{ESRCH});
  hit(s.pid, s.signal);
  return {};
}

ProbeResult FakeSignaller::probe(std::int64_t pid) {
  sent.push_back(Sent{Call::Probe, pid, 0});
  if (auto script = probe_script.find(pid); script != probe_script.end() && !script->second.empty()) {
    auto answer = script->second.front();
    script->second.pop_front();
    return answer;
  }
  if (alive.contains(pid)) return {Liveness::Alive, {}};
  return {Liveness::Gone, utils::os::Errno{ESRCH}};
}

ProbeResult FakeSignaller::probe_group(std::int64_t pgid) {
  sent.push_back(Sent{Call::GroupProbe, pgid, 0});
  if (auto script = group_probe_script.find(pgid); script != group_probe_script.end() && !script->second.empty()) {
    auto answer = script->second.front();
    script->second.pop_front();
    return answer;
  }
  if (!group_of(pgid).empty()) return {Liveness::Alive, {}};
  return {Liveness::Gone, utils::os::Errno{ESRCH}};
}

std::vector<FakeSignaller::Sent> FakeSignaller::signals() const {
  std::vector<Sent> out;
  for (const auto& s : sent) {
    if (s.call == Call::Process || s.call == Call::Group) out.push_back(s);
  }
  return out;
}

}  // namespace brindle::testing
