#include "runtime/detail/waiter.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

namespace brindle::runtime::detail {

Waiter::Waiter(WaitHandler handler, Executor executor) : handler_(std::move(handler)) {
  if (handler_ && executor) {
    context_ = &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    executor_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  }
}

asio::cancellation_slot Waiter::slot() const {
  return handler_ ? handler_.get_cancellation_slot() : asio::cancellation_slot();
}

void Waiter::complete(ErrorCode ec) && {
  if (!handler_) return;
  Executor executor = std::move(executor_);
  executor_ = Executor();
  // Queued as a continuation of the handler that completes it: a runtime
  // worker runs it next itself rather than waking another worker for it (a
  // lock granted, a value sent, each woke a sleeping thread). From any other
  // thread it is queued as a post would queue it.
  asio::defer(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
}

void Completions::run() {
  auto items = std::move(items_);
  items_.clear();
  for (auto& [waiter, ec] : items) std::move(waiter).complete(ec);
}

// The process-wide list of live cores, for Runtime shutdown. Never destroyed,
// so that cores living in static objects can still unregister at exit.
struct Registry {
  std::mutex mutex;
  WaiterCore* head = nullptr;

  static Registry& get() {
    static Registry* registry = new Registry;
    return *registry;
  }

  void add(WaiterCore* core) {
    std::lock_guard lock(mutex);
    core->registry_next_ = head;
    if (head) head->registry_prev_ = core;
    head = core;
  }

  void remove(WaiterCore* core) {
    std::lock_guard lock(mutex);
    if (core->registry_prev_) {
      core->registry_prev_->registry_next_ = core->registry_next_;
    } else {
      head = core->registry_next_;
    }
    if (core->registry_next_) core->registry_next_->registry_prev_ = core->registry_prev_;
    core->registry_prev_ = core->registry_next_ = nullptr;
  }
};

namespace {

struct CancelHandler {
  std::weak_ptr<WaiterCore> core;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(id);
  }
};

}  // namespace

WaiterCore::WaiterCore() { Registry::get().add(this); }

WaiterCore::~WaiterCore() {
  Registry::get().remove(this);
  // Waiters hold a strong reference to their core while they wait, so none is
  // normally left here; any that is gets an aborted completion.
  Completions done;
  std::lock_guard lock(mutex_);
  complete_all_locked(done, asio::error::operation_aborted);
}

void WaiterCore::enqueue_locked(Waiter waiter, std::size_t amount) {
  const std::uint64_t id = next_id_++;
  auto slot = waiter.slot();
  if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{weak_from_this(), id});
  waiters_.push_back(Entry{id, amount, std::move(waiter)});
}

void WaiterCore::complete_all_locked(Completions& done, ErrorCode ec) {
  for (auto& entry : waiters_) done.add(std::move(entry.waiter), ec);
  waiters_.clear();
}

void WaiterCore::after_cancel_locked(Completions&) {}

void WaiterCore::cancel(std::uint64_t id) {
  Completions done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      done.add(std::move(it->waiter), asio::error::operation_aborted);
      waiters_.erase(it);
      after_cancel_locked(done);
      break;
    }
  }
  done.run();
}

void WaiterCore::destroy_waiters_of(asio::execution_context& context) {
  // The live cores, taken under the registry's lock alone: no core's mutex is
  // ever taken while it is held. A core that is being destroyed is skipped
  // (its destructor aborts what it still holds).
  std::vector<std::shared_ptr<WaiterCore>> cores;
  {
    auto& registry = Registry::get();
    std::lock_guard registry_lock(registry.mutex);
    for (WaiterCore* core = registry.head; core; core = core->registry_next_) {
      if (auto live = core->weak_from_this().lock()) cores.push_back(std::move(live));
    }
  }
  std::vector<Waiter> doomed;
  for (const auto& core : cores) {
    std::lock_guard lock(core->mutex_);
    for (auto it = core->waiters_.begin(); it != core->waiters_.end();) {
      if (it->waiter.context() == &context) {
        doomed.push_back(std::move(it->waiter));
        it = core->waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Destroyed here, outside every lock: destroying a handler destroys its
  // coroutine frames, whose guards release into other cores.
  doomed.clear();
  cores.clear();
}

}  // namespace brindle::runtime::detail
