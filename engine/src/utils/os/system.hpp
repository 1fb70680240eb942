#pragma once
// The operating-system tables and the signaller, bundled so that the stop
// side and discovery share one set, and tests hand in fakes for all of it.
#include <memory>

#include "utils/os/identity.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/signals.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/zombie.hpp"

namespace brindle::utils::os {

struct System {
  std::shared_ptr<SocketTable> sockets;
  std::shared_ptr<ProcessTable> processes;
  std::shared_ptr<Signaller> signaller;
  std::shared_ptr<ZombieCheck> zombies;
  EngineIdentity engine;

  // The kernel's own tables, the real signaller and this process's identity.
  static System linux_system();

  // Whether `pid` is still the process recorded as started at `recorded_start`
  // (identify_process): the one test before the stop signals a recorded PID
  // and before discovery counts or adopts one as running.
  IdentityCheck identify(std::int64_t pid, utils::Timestamp recorded_start) const {
    return identify_process(*signaller, *processes, engine, pid, recorded_start);
  }
};

}  // namespace brindle::utils::os
