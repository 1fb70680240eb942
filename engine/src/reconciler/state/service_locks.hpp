#pragma once
// One asynchronous mutex per service name: every operation that may start
// or stop a service or drop its marker (the loop's action, manual start,
// stop and restart, discovery's cleanup) holds its service's lock, so two of
// them never interleave and leave two children behind. A shared handle:
// copies share one set of locks.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/sync.hpp"

namespace brindle::reconciler {

class ServiceLocks {
 public:
  using Guard = runtime::MutexGuard<std::monostate>;

  // Waits for the named service's lock. Entries are never dropped: one small
  // mutex per name the engine has ever acted on.
  runtime::Task<Guard> lock(std::string name) const;
  // The lock at once, or nothing while another operation holds it.
  std::optional<Guard> try_lock(const std::string& name) const;

 private:
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<runtime::AsyncMutex<>>> locks;
  };

  std::shared_ptr<runtime::AsyncMutex<>> mutex_for(const std::string& name) const;

  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace brindle::reconciler
