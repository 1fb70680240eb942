#pragma once
// Work for the main thread, which runs the GTK loop: windows, web views and
// the replies to the page belong to it, and GTK must not be called from any
// other thread.
//
//   post_to_main([] { ... });                          // queued, never inline
//   auto title = on_main_blocking([] { return ...; }); // from a runtime task or any thread
//   auto title = co_await on_main([] { ... });         // main_thread_task.hpp
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace brindle::desktop::shell {

// Marks the calling thread as the main thread (the one that runs the loop).
void claim_main_thread();
bool on_main_thread();

// Queues job on the main loop; it runs there once the loop turns, also when
// the caller is the main thread itself.
void post_to_main(std::function<void()> job);

// Runs fn on the main thread and returns its result: at once when called
// there, otherwise by posting it and waiting. Never from a runtime worker
// while the main thread waits on that worker.
template <class F, class R = std::invoke_result_t<F&>>
R on_main_blocking(F fn) {
  if (on_main_thread()) return fn();
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  post_to_main([shared] { (*shared)(); });
  return result.get();
}

}  // namespace brindle::desktop::shell
