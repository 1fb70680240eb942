#pragma once
// One connection's bytes answered in process, without a socket: requests are
// read with the server's limits and failure answers, handled, and their
// responses written one after another into a string, as long as the
// requests keep the connection open. For fuzzing and tests of the request
// handling; file bodies are read in place.
#include <string>

#include "runtime/asio.hpp"
#include "utils/http_server/router.hpp"
#include "utils/http_server/server.hpp"

namespace brindle::utils::http_server {

runtime::Task<std::string> answer_bytes(Handler handler, std::string input, ServerOptions options = {});

}  // namespace brindle::utils::http_server
