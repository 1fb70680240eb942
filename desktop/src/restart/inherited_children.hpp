#pragma once
// The children a process inherits across an exec: an image that restarted
// itself leaves the services, relays and helpers it started as children of
// the same PID, and nothing else would ever reap them (the spawn layer
// reaps only the PIDs it spawned itself), so each one that ends would stay
// a zombie until the application exits.
//
// Made once at start, before the program spawns anything: it lists the
// process's children (none unless it came from an exec) and reaps exactly
// those as they end, each through a pidfd of its own, never waitpid(-1),
// which would take the exit statuses of every other child of the process.
#include <sys/types.h>

#include <memory>
#include <vector>

#include "error/expected.hpp"
#include "utils/os/errno.hpp"

namespace brindle::desktop::restart {

class InheritedChildren {
 public:
  // Lists the children and starts a thread that waits for them (none when
  // there are no children); the thread ends once all have been reaped.
  static utils::os::IoResult<InheritedChildren> reap_when_they_end();
  InheritedChildren(InheritedChildren&&) noexcept;
  InheritedChildren& operator=(InheritedChildren&&) noexcept;
  ~InheritedChildren();

  // The children found at start, in PID order.
  const std::vector<pid_t>& pids() const;

 private:
  struct State;
  explicit InheritedChildren(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brindle::desktop::restart
