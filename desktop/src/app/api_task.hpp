#pragma once
// The embedded API server task: binds 127.0.0.1:7333, reports the bind,
// serves until the shutdown channel fires (a sent message or a dropped
// sender), and writes its one failure line.
#include <variant>

#include "api/server.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace brindle::desktop::app {

using ApiShutdownSender = runtime::OneShotSender<std::monostate>;
using ApiShutdownReceiver = runtime::OneShotReceiver<std::monostate>;
// True once the listener is bound, false when the bind failed; sent once,
// after the bind and before the first connection is served.
using BindReport = runtime::OneShotSender<bool>;

// Listen, report the bind, serve: the start-up prints its success line only
// for a bound listener.
// A failure writes kApiServerErrorPrefix and the error's text to standard
// error; nothing else is written.
runtime::Task<void> api_server_task(api::ApiServer server, ApiShutdownReceiver shutdown, BindReport bound);

}  // namespace brindle::desktop::app
