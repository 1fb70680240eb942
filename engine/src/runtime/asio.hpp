#pragma once
// The narrow set of Boost.Asio headers that the runtime's public headers need,
// and the names the runtime layer uses for them. Include a runtime header only
// where asynchronous code is written: these headers are heavy (see the
// brindle_asio_pch precompiled header in engine/CMakeLists.txt).
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::runtime {

namespace asio = boost::asio;

// An asynchronous operation written as a C++20 coroutine. Every task of the
// engine is one of these, run on the Runtime's io_context.
template <class T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

}  // namespace brindle::runtime
