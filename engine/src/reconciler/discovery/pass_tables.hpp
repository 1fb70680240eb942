#pragma once
// What one discovery pass reads of the system besides the liveness probes:
// the socket table with every socket's holders and the process table, read
// once at the start of the pass and dropped at its end. Looking a port up
// live costs a walk of every process's descriptors, once per marker; a pass
// over hundreds of services took seconds that way. Internal to the folder.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "reconciler/discovery/discovery.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/socket_table.hpp"

namespace brindle::reconciler::detail {

struct PassTables {
  std::vector<utils::os::SocketEntry> sockets;
  utils::os::ProcessSnapshot processes;
};

// Null: no pass is running, each lookup reads the kernel afresh.
using SharedPassTables = std::shared_ptr<const PassTables>;

// What a verification found of a marker's instance.
struct Verdict {
  bool runs = false;
  // Set when the leader has ended and its own group runs on: the reason the
  // instance's status shows.
  std::optional<std::string> leaderless;
  // Set when the recorded process ended by itself (its PID gone, nothing of
  // its group left): the reason its instance shows. Such an instance stays,
  // Failed, with its marker, so that its restart policy decides what follows.
  std::optional<std::string> ended;
  std::optional<Timestamp> ended_at;
  // Set when the instance runs by what its program left outside its group
  // (the marker's `followed`): all of it that still runs, as the marker
  // keeps it.
  std::vector<FollowedProcess> followed;
};

// Both tables, or the error that fails the pass. Blocks: call it on the
// blocking pool.
Result<PassTables> read_pass_tables(const utils::os::System& system);

// The verification of one marker, reading owners and children from `tables`
// when given.
runtime::Task<Result<Verdict>> verify_marker(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables);

}  // namespace brindle::reconciler::detail
