/*
 * Records when a coroutine's body runs and when it waits. in_span starts the body on an executor
 * that wraps the caller's, and each function handed to that executor is run between an enter and
 * an exit record. A body that waits once on a timer is thus resumed at least twice and leaves a
 * pair of records for each resumption, with the waiting time outside them. The records go to
 * whichever collector is installed at that moment.
 */
#include "shell/span.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "shell/collector.hpp"

namespace brindle::desktop::shell {
namespace {

namespace asio = runtime::asio;

// Every function the body's coroutine is resumed with passes through
// execute(): the executor of a coroutine is where its completions run, so
// wrapping it is the one place that sees each resumption.
template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, Span span) noexcept : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& property) const noexcept {
    // Properties are answered by the wrapped executor, so Asio sees its context and blocking
    // behaviour unchanged.
    return asio::query(inner_, property);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& property) const {
    using Required = std::decay_t<decltype(asio::require(inner_, property))>;
    // The adapted executor is wrapped again with the same span; returning it bare would let later
    // resumptions go unrecorded.
    return SpanExecutor<Required>(asio::require(inner_, property), span_);
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& property) const {
    using Preferred = std::decay_t<decltype(asio::prefer(inner_, property))>;
    return SpanExecutor<Preferred>(asio::prefer(inner_, property), span_);
  }

  template <class Function>
  void execute(Function&& function) const {
    // The function holds its own copy of the span, since this executor may be gone by the time it
    // runs. The lambda is mutable because calling the function may change it.
    inner_.execute([span = span_, function = std::forward<Function>(function)]() mutable {
      span.enter();
      function();
      span.exit();
    });
  }

  // The span is left out of the comparison: equal means that work goes to the same underlying
  // executor.
  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class SpanExecutor;
  Inner inner_;
  Span span_;
};

void record(const Span::Data& data, SpanEdge edge) {
  auto collector = installed_collector();
  if (collector) collector->write_span(data.level, data.target, data.name, edge, data.fields);
}

}  // namespace

Span::Span(log::Level level, std::string target, std::string name, std::vector<log::Field> fields)
    : data_(std::make_shared<const Data>(Data{level, std::move(target), std::move(name), std::move(fields)})) {}

void Span::enter() const { record(*data_, SpanEdge::Enter); }

void Span::exit() const { record(*data_, SpanEdge::Exit); }

runtime::Task<CommandAnswer> in_span(Span span, runtime::Task<CommandAnswer> body) {
  const runtime::Executor outer = co_await asio::this_coro::executor;
  const runtime::Executor inner = SpanExecutor<runtime::Executor>(outer, std::move(span));
  // The awaiting side is resumed through its own executor, outer, so what follows in the caller is
  // not counted into the span.
  co_return co_await asio::co_spawn(inner, std::move(body), asio::use_awaitable);
}

}  // namespace brindle::desktop::shell
