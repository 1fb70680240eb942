/*
 * Races an operation against a timer and a cancel token, and turns outcomes into an index, a text
 * or an exception. The race reports only which side finished first, so the operation has to store
 * its own value or error elsewhere. Cancellation from outside is checked before the winner is
 * read, because an aborted group names a winner too.
 */
#include "runtime/timeout.hpp"

#include <random>
#include <system_error>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace brindle::runtime {

std::string format_duration(Clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  // Zero ends here as "0s".
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000 || ns <= -1'000'000'000) {
    // 1'500'000'000 ns prints as "1.500000000", which the loop trims to "1.5".
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / 1e9);
    while (text.back() == '0') text.pop_back();
    return text + "s";
  }
  // Below a second the largest unit that divides exactly is used, so 1'500'000 ns gives "1500us".
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  return fmt::format("{}ns", ns);
}

std::string TimeoutError::to_string() const {
  if (kind == Kind::TimedOut) return "timed out after " + format_duration(limit);
  return "failed: " + message;
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Executor serial_executor(const Executor& ex) {
  // An executor of any other type is wrapped, even if it already serialises its handlers.
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<Executor>>()) return ex;
  return asio::make_strand(ex);
}

std::string describe_failure(std::exception_ptr error) {
  // rethrow_exception must not be given a null pointer.
  if (!error) return "unknown failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool coin_flip() {
  // One engine per thread needs no lock and is seeded once.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}

Task<std::size_t> race_limit_and_token(Executor ex, Task<void> op, Clock::duration limit, CancelToken token) {
  asio::steady_timer timer(ex, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred), token.async_wait(ex, asio::deferred));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await throw_if_cancelled();
  const std::size_t first = std::get<0>(result)[0];
  if (first == 1 && token.is_cancelled()) co_return 2;
  // An operation that finished first keeps its 0 even if the token is cancelled by now, so its
  // result is not lost.
  co_return first;
}

Task<void> throw_if_cancelled() {
  // An awaited coroutine shares its awaiter's cancellation state, so this sees the caller's.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace detail
}  // namespace brindle::runtime
