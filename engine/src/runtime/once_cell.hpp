#pragma once
// AsyncOnceCell<T>: a value set once, by the first caller of get_or_init.
// Callers that arrive while the initialisation runs wait for it; later callers
// get the value at once. An initialisation that is cancelled (abandoned, for
// example by a timeout) leaves the cell unset, and the next waiting or later
// caller runs its own initialisation.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/sync.hpp"

namespace brindle::runtime {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() : state_(std::make_shared<State>()) {}
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value, or nullptr while the cell is unset.
  const T* get() const { return state_->set.load(std::memory_order_acquire) ? &*state_->value : nullptr; }
  bool initialized() const { return state_->set.load(std::memory_order_acquire); }

  // The value, running init() (returning Task<T>) first when the cell is unset.
  // The reference stays valid as long as the cell.
  template <class F>
  Task<std::reference_wrapper<const T>> get_or_init(F init) const {
    return init_state(state_, std::move(init));
  }

 private:
  struct State {
    std::shared_ptr<detail::SemaphoreCore> gate = std::make_shared<detail::SemaphoreCore>(1);
    std::atomic<bool> set{false};
    std::optional<T> value;
  };

  template <class F>
  static Task<std::reference_wrapper<const T>> init_state(std::shared_ptr<State> state, F init) {
    if (state->set.load(std::memory_order_acquire)) co_return std::cref(*state->value);
    co_await detail::acquire_permits(state->gate, 1);
    SemaphorePermit permit(state->gate, 1);
    if (!state->set.load(std::memory_order_acquire)) {
      T value = co_await init();
      state->value.emplace(std::move(value));
      state->set.store(true, std::memory_order_release);
    }
    co_return std::cref(*state->value);
  }

  std::shared_ptr<State> state_;
};

}  // namespace brindle::runtime
