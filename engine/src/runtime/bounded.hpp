#pragma once
// bounded_for_each(items, n, fn): runs fn(item) for every item with at most n
// of them in flight; as one finishes the next item starts; the outcomes are
// returned in the order in which they finished. The operations run on the
// caller's strand: they interleave at their wait points (they are not tasks of
// their own). Cancelling bounded_for_each cancels every operation in flight
// and waits for them to unwind. An operation that ends with an exception
// cancels the others and the exception is rethrown to the caller.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime/asio.hpp"
#include "runtime/timeout.hpp"

namespace brindle::runtime {

namespace detail {

template <class Item, class R, class Fn>
struct ForEachState {
  std::vector<Item> items;
  std::size_t next = 0;
  std::vector<R> results;
  Fn fn;
};

// One of the n workers: takes the next item until none is left.
template <class Item, class R, class Fn>
Task<void> for_each_worker(ForEachState<Item, R, Fn>* state) {
  while (state->next < state->items.size()) {
    Item item = std::move(state->items[state->next++]);
    R outcome = co_await state->fn(std::move(item));
    state->results.push_back(std::move(outcome));
  }
}

}  // namespace detail

// fn: callable with an Item (by value or const reference), returning Task<R>
// with R not void. n = 0 counts as 1.
template <class Item, class Fn,
          class R = typename std::invoke_result_t<Fn&, Item>::value_type>
Task<std::vector<R>> bounded_for_each(std::vector<Item> items, std::size_t n, Fn fn) {
  static_assert(!std::is_void_v<R>, "bounded_for_each needs operations with a result");
  if (items.empty()) co_return std::vector<R>{};
  const Executor ex = detail::serial_executor(co_await asio::this_coro::executor);
  const std::size_t workers = std::min(std::max<std::size_t>(n, 1), items.size());
  detail::ForEachState<Item, R, Fn> state{std::move(items), 0, {}, std::move(fn)};
  state.results.reserve(state.items.size());

  using Op = decltype(asio::co_spawn(ex, detail::for_each_worker(&state), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    ops.push_back(asio::co_spawn(ex, detail::for_each_worker(&state), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  co_await detail::throw_if_cancelled();
  // The first failure in finishing order is the real one; the others are the
  // unwinding of the operations it cancelled.
  const auto& order = std::get<0>(result);
  const auto& errors = std::get<1>(result);
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  co_return std::move(state.results);
}

}  // namespace brindle::runtime
