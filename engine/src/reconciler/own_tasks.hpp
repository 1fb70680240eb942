#pragma once
// The operations that run as tasks of their own: a stop, a restart, a
// cycle's action, a health probe. A caller that is cancelled or stops
// waiting (the API's request limit, the cycle's) ends only its own wait:
// the operation goes on to its end, with the locks it was handed, and never
// stops between a SIGTERM and its SIGKILL. The loop's stop waits for them
// before it reads the markers for the final stop.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"

namespace brindle::reconciler {

class OwnTasks {
 public:
  // Starts `task` unless `until` is cancelled. The test and the start are
  // one step under the lock that wait_all reads: a stop that cancelled the
  // token before it waits never misses a task.
  bool start(const runtime::Executor& ex, runtime::Task<void> task,
             const std::optional<runtime::CancelToken>& until = std::nullopt);
  // Starts the health probe of `name` unless its last one is still running
  // or `until` is cancelled (tested under the lock that abort_probes takes).
  bool start_probe(const std::string& name, const runtime::Executor& ex, runtime::Task<void> task,
                   const runtime::CancelToken& until);
  // Cancels every running probe at its current wait: the loop stops, and a
  // probe's outcome would only be dropped. Cheaper than each probe racing
  // the token, which cost every probe two more tasks and their wake-ups.
  void abort_probes();
  // Completes once every task started before it, or while it waits, has ended.
  runtime::Task<void> wait_all();

 private:
  std::mutex mutex_;
  std::vector<runtime::TaskHandle<void>> operations_;
  std::unordered_map<std::string, runtime::TaskHandle<void>> probes_;
};

}  // namespace brindle::reconciler
