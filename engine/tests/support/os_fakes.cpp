#include "support/os_fakes.hpp"

#include <cerrno>

namespace brindle::testing {

using utils::os::IoResult;
using utils::os::Liveness;
using utils::os::ProbeResult;
using utils::os::SignalResult;

IoResult<std::vector<utils::os::SocketEntry>> FakeSocketTable::list() {
  ++calls;
  if (failure) return unexpected(*failure);
  return sockets;
}

IoResult<std::optional<pid_t>> FakeSocketTable::port_owner(std::uint16_t port) {
  ++calls;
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
  if (failure) return unexpected(*failure);
  return utils::os::ProcessSnapshot(processes);
}

SignalResult FakeSignaller::signal_process(std::int64_t pid, int signal) {
  return deliver(Sent{Call::Process, pid, signal});
}

SignalResult FakeSignaller::signal_group(std::int64_t pgid, int signal) {
  return deliver(Sent{Call::Group, pgid, signal});
}

SignalResult FakeSignaller::deliver(const Sent& s) {
  sent.push_back(s);
  if (on_signal) return on_signal(s);
  if (!alive.contains(s.pid)) return unexpected(utils::os::Errno{ESRCH});
  auto ignored = ignores.find(s.pid);
  bool survives = s.signal == 0 || (ignored != ignores.end() && ignored->second.contains(s.signal));
  if (!survives) alive.erase(s.pid);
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

std::vector<FakeSignaller::Sent> FakeSignaller::signals() const {
  std::vector<Sent> out;
  for (const auto& s : sent) {
    if (s.call != Call::Probe) out.push_back(s);
  }
  return out;
}

}  // namespace brindle::testing
