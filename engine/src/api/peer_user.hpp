#pragma once
// The API runs programs as the engine's user, and loopback TCP carries no
// user: any local account can connect to it. So a connection is let in only
// when the socket at its other end belongs to the engine's own user or to
// root; the web view, the UI's browser and the user's own tools are all the
// user's processes. (The Host and Origin checks stop web pages, not users.)
#include <sys/types.h>

#include <string_view>

#include "utils/http_server/server.hpp"

namespace brindle::api {

inline constexpr std::string_view kForbidden = "Forbidden";

// 403 {"error":"Forbidden"}, and the connection closes, when the peer's
// socket belongs to another user or its owner cannot be told (a peer on
// another host, a peer that has closed its socket, a failed lookup).
utils::http_server::ConnectionScreen same_user_screen(uid_t engine_user);

}  // namespace brindle::api
