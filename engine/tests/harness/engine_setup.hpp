#pragma once
// What the engine commands build from their options: durations, the
// rendered service, the instance store and the controller over --data and
// --cache, and the start repeated while the archive is on its way.
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "harness.hpp"
#include "manifest/service.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/runtime.hpp"

namespace brindle::harness {

std::chrono::nanoseconds duration_or_fail(const std::string& text);

// The rendered service as JSON, its label defaulting to its name.
manifest::Service service_or_fail(const std::string& path);

// The runtime of the commands that run one engine task at a time. It lives
// until the process ends: succeed() and fail() leave without running
// destructors.
runtime::Runtime& command_runtime();

// Runs one engine task to its end on command_runtime().
template <class T>
T run_task(runtime::Task<T> task) {
  auto joined = command_runtime().block_on(std::move(task));
  if (!joined) fail(joined.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(joined).value();
}

reconciler::InstanceStore open_store(const std::string& data_dir);

// Runs `body(controller)` on a runtime of its own, which is shut down before
// the outcome is returned: the children's log pumps and the static servers
// end with it. `task` names the body in the failure text.
template <class F>
auto with_controller(const std::string& data_dir, const std::string& cache_dir, std::string_view task, F body) {
  runtime::Runtime rt;
  auto store = rt.block_on(reconciler::InstanceStore::create(data_dir));
  if (!store) fail("the store task did not finish: " + store.error().to_string());
  if (!*store) fail(store->error().to_string());
  reconciler::ServiceController controller(std::make_shared<reconciler::InstanceStore>(std::move(*store).value()),
                                           data_dir, cache_dir);
  auto outcome = rt.block_on(body(controller));
  if (!outcome) fail(fmt::format("the {} task did not finish: {}", task, outcome.error().to_string()));
  rt.shutdown();
  return std::move(outcome).value();
}

// Whether a start failed only because its archive is still on its way.
bool still_downloading(const BrindleError& e);

// While `first` says the archive is still being fetched, starts again every
// `every`, up to `attempts` tries counting the one that gave `first`.
runtime::Task<Result<reconciler::ServiceInstance>> start_while_downloading(
    const reconciler::ServiceController& controller, manifest::Service service,
    Result<reconciler::ServiceInstance> first, int attempts, std::chrono::nanoseconds every);

// Until `hold` has passed or SIGTERM or SIGINT came to `signals`, made
// before anything the signal answers has started: a test stops a command
// once it has seen what it waits for, however long that took.
runtime::Task<void> hold_or_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                   std::chrono::nanoseconds hold);

}  // namespace brindle::harness
