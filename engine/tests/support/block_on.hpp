#pragma once
// Runs an engine task to its end from a test's thread.
#include <stdexcept>
#include <utility>

#include "runtime/runtime.hpp"

namespace brindle::testing {

// A task that failed or was cancelled fails the calling test (gtest reports
// the exception), so callers get the task's own result or nothing.
template <class T>
T block_on(runtime::Runtime& rt, runtime::Task<T> task) {
  auto joined = rt.block_on(std::move(task));
  if (!joined) throw std::runtime_error("task did not complete: " + joined.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(joined).value();
}

}  // namespace brindle::testing
