#pragma once
// The awaitable form of main-thread work, for tasks on the runtime: the
// task suspends (holding no worker) until the main thread has run fn.
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "shell/main_thread.hpp"

namespace brindle::desktop::shell {

// Runs fn on the main thread and resumes the calling task with its result.
// fn must return a value (wrap a void call in one returning bool).
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
runtime::Task<R> on_main(F fn) {
  auto [sender, receiver] = runtime::oneshot<R>();
  auto shared_sender = std::make_shared<runtime::OneShotSender<R>>(std::move(sender));
  post_to_main([shared_sender, fn = std::move(fn)]() mutable { (void)shared_sender->send(fn()); });
  auto received = co_await receiver.recv();
  // The job always sends; a closed channel means the loop dropped it unrun
  // (the process is ending), where no caller is left to resume anyway.
  co_return std::move(received.value());
}

}  // namespace brindle::desktop::shell
