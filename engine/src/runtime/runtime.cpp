#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/detail/blocking_pool.hpp"

namespace brindle::runtime {

namespace detail {
namespace {

thread_local bool t_runtime_worker = false;

// Registered in a Runtime's io_context: how a task finds its blocking pool.
class RuntimeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& context) : asio::execution_context::service(context) {}
  RuntimeService(asio::execution_context& context, Executor pool)
      : asio::execution_context::service(context), pool_(std::move(pool)) {}

  const Executor& pool() const { return pool_; }

 private:
  void shutdown() override { pool_ = Executor(); }
  Executor pool_;
};

asio::execution_context::id RuntimeService::id;

}  // namespace

bool on_runtime_worker() { return t_runtime_worker; }

Executor blocking_pool_for(const Executor& ex) {
  auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  if (asio::has_service<RuntimeService>(context)) {
    const Executor& pool = asio::use_service<RuntimeService>(context).pool();
    if (pool) return pool;
  }
  // Never destroyed: its threads end with the process.
  static asio::thread_pool* fallback = new asio::thread_pool(4);
  return fallback->get_executor();
}

void post_blocking_job(const Executor& pool, asio::any_completion_handler<void()> job) {
  if (const auto* own = pool.target<BlockingPool::executor_type>()) {
    own->pool().post(std::move(job));
    return;
  }
  asio::post(pool, std::move(job));
}

}  // namespace detail

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : io(static_cast<int>(workers)), pool(blocking), work(io.get_executor()), blocking_threads(blocking) {
    asio::make_service<detail::RuntimeService>(io, Executor(pool.get_executor()));
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        detail::t_runtime_worker = true;
        for (;;) {
          try {
            io.run();
            break;
          } catch (...) {
            // A handler let an exception escape; the worker goes on.
          }
        }
      });
    }
  }

  asio::io_context io;
  detail::BlockingPool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::size_t blocking_threads;
  bool stopped = false;
};

std::size_t Runtime::default_worker_threads() {
  // The cores this process may run on (a taskset, a cpuset, a container),
  // not the machine's: more workers than that only contend for one lock.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t Runtime::default_blocking_threads() { return std::max<std::size_t>(8, 2 * default_worker_threads()); }

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : impl_(std::make_unique<Impl>(options.worker_threads ? options.worker_threads : default_worker_threads(),
                                   options.blocking_threads ? options.blocking_threads
                                                            : default_blocking_threads())) {}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }
Executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }
std::size_t Runtime::worker_threads() const { return impl_->threads.size(); }
std::size_t Runtime::blocking_threads() const { return impl_->blocking_threads; }

void Runtime::shutdown() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  impl.work.reset();
  impl.io.stop();
  for (auto& t : impl.threads) {
    if (t.joinable()) t.join();
  }
  // Blocking calls in progress run to their end; their completions are queued
  // in the stopped io_context and destroyed with it.
  impl.pool.join();
  // Tasks waiting in the runtime's primitives are owned by those primitives,
  // not by the io_context: destroy them here, while the io_context still lives.
  detail::WaiterCore::destroy_waiters_of(impl.io);
  // Destroying the io_context's queued handlers may queue more (guards that
  // release wake other waiters); the io_context destroys those too.
}

}  // namespace brindle::runtime
