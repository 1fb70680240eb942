#pragma once
// Stand-ins for the operating-system layer, for what the kernel cannot be
// made to produce on demand: an unreadable socket table, a leader that
// ignores SIGTERM for exactly so long, a PID owned by another user.
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "utils/os/process_table.hpp"
#include "utils/os/signals.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/zombie.hpp"
#include "utils/text/time.hpp"

namespace brindle::testing {

class FakeSocketTable final : public utils::os::SocketTable {
 public:
  std::vector<utils::os::SocketEntry> sockets;
  std::optional<error::IoError> failure;  // every call fails with it while set
  int calls = 0;
  int calls_on_worker = 0;  // made on a runtime worker instead of the blocking pool

  utils::os::IoResult<std::vector<utils::os::SocketEntry>> list() override;
  utils::os::IoResult<std::optional<pid_t>> port_owner(std::uint16_t port) override;
};

// A socket entry with only what the port rule reads.
utils::os::SocketEntry socket_on(std::uint16_t port, std::vector<pid_t> pids,
                                 utils::os::Protocol protocol = utils::os::Protocol::Tcp,
                                 utils::os::SocketState state = utils::os::SocketState::Listen);

class FakeProcessTable final : public utils::os::ProcessTable {
 public:
  std::vector<utils::os::ProcessEntry> processes;
  std::optional<error::IoError> failure;
  int snapshots = 0;
  int snapshots_on_worker = 0;  // taken on a runtime worker instead of the blocking pool
  // Start times by PID; a PID not listed started at `everyone_started_at`,
  // or, without it, does not exist (ESRCH).
  std::map<pid_t, utils::Timestamp> start_times;
  std::optional<utils::Timestamp> everyone_started_at;
  std::map<pid_t, error::IoError> start_time_failures;
  // btime; unreadable (ENOSYS) when unset.
  std::optional<std::int64_t> boot_seconds;
  // Environments (entries ended by NUL) and real users by PID; a PID not
  // listed has neither (ENOSYS).
  std::map<pid_t, std::string> environments;
  std::map<pid_t, uid_t> uids;

  utils::os::IoResult<utils::os::ProcessSnapshot> snapshot() override;
  utils::os::IoResult<utils::Timestamp> start_time(pid_t pid) override;
  // From `processes`, without counting as a snapshot.
  utils::os::IoResult<utils::os::ProcessEntry> entry(pid_t pid) override;
  utils::os::IoResult<std::int64_t> boot_time() override;
  utils::os::IoResult<std::string> environment(pid_t pid) override;
  utils::os::IoResult<uid_t> real_uid(pid_t pid) override;
};

// Records every call. Without scripting it models processes: those in
// `alive` answer probes and die from any group or process signal except the
// ones listed in `ignores` for them; anything else is ESRCH. A group is its
// leader (the PGID) and its `members`; it answers while any of them lives.
// The hooks, when set, answer instead.
class FakeSignaller final : public utils::os::Signaller {
 public:
  enum class Call { Process, Group, Probe, GroupProbe };
  struct Sent {
    Call call;
    std::int64_t pid;
    int signal;  // 0 for a probe
    friend bool operator==(const Sent&, const Sent&) = default;
  };

  std::vector<Sent> sent;
  std::set<std::int64_t> alive;
  std::map<std::int64_t, std::set<int>> ignores;
  // Answers for the next probes of a PID, taken from the front.
  std::map<std::int64_t, std::deque<utils::os::ProbeResult>> probe_script;
  std::map<std::int64_t, std::deque<utils::os::ProbeResult>> group_probe_script;
  // Members of a group besides its leader.
  std::map<std::int64_t, std::set<std::int64_t>> members;
  std::function<utils::os::SignalResult(const Sent&)> on_signal;

  utils::os::SignalResult signal_process(std::int64_t pid, int signal) override;
  utils::os::SignalResult signal_group(std::int64_t pgid, int signal) override;
  utils::os::ProbeResult probe(std::int64_t pid) override;
  utils::os::ProbeResult probe_group(std::int64_t pgid) override;

  // Signals only, probes left out.
  std::vector<Sent> signals() const;

 private:
  utils::os::SignalResult deliver(const Sent& s);
  std::vector<std::int64_t> group_of(std::int64_t pgid) const;
  // Whether `pid` survives `signal`; takes it out of `alive` when not.
  void hit(std::int64_t pid, int signal);
};

class FakeZombieCheck final : public utils::os::ZombieCheck {
 public:
  std::set<pid_t> zombies;
  std::vector<pid_t> asked;
  bool is_zombie(pid_t pid) override {
    asked.push_back(pid);
    return zombies.contains(pid);
  }
};

}  // namespace brindle::testing
