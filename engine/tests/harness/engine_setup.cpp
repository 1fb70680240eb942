#include "engine_setup.hpp"

#include "manifest/decoding.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/text/duration.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::harness {

bool still_downloading(const BrindleError& e) {
  return e.message() == "Download started in background" || e.message() == "Download in progress";
}

std::chrono::nanoseconds duration_or_fail(const std::string& text) {
  auto d = utils::parse_duration(text);
  if (!d) fail("invalid duration '" + text + "': " + d.error().to_string());
  return *d;
}

manifest::Service service_or_fail(const std::string& path) {
  auto service = utils::from_json<manifest::Service>(read_file_or_fail(path));
  if (!service) fail(service.error().to_string());
  if (service->label.empty()) service->label = service->name;
  return std::move(service).value();
}

runtime::Runtime& command_runtime() {
  static auto* rt = new runtime::Runtime(runtime::RuntimeOptions{2, 2});
  return *rt;
}

reconciler::InstanceStore open_store(const std::string& data_dir) {
  auto store = run_task(reconciler::InstanceStore::create(data_dir));
  if (!store) fail(store.error().to_string());
  return std::move(store).value();
}

runtime::Task<Result<reconciler::ServiceInstance>> start_while_downloading(
    const reconciler::ServiceController& controller, manifest::Service service,
    Result<reconciler::ServiceInstance> first, int attempts, std::chrono::nanoseconds every) {
  auto r = std::move(first);
  for (int attempt = 2; attempt <= attempts && !r && still_downloading(r.error()); ++attempt) {
    co_await runtime::sleep_for(every);
    r = co_await controller.start(service);
  }
  co_return r;
}

runtime::Task<void> hold_or_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                   std::chrono::nanoseconds hold) {
  runtime::CancelToken signalled;
  auto wait = [](std::shared_ptr<boost::asio::signal_set> set, runtime::CancelToken token) -> runtime::Task<void> {
    try {
      co_await set->async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // cancelled once the hold is over
    }
    token.cancel();
  };
  auto waiter = runtime::spawn(co_await boost::asio::this_coro::executor, wait(signals, signalled));
  co_await runtime::select(signalled.wait(), runtime::sleep_for(hold));
  signals->cancel();
  co_await std::move(waiter).join();
}

}  // namespace brindle::harness
