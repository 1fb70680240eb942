// The desktop benchmarks' client of the test hooks' control socket (one
// JSON request a line, one answer until the hooks close the connection),
// and how they start the application inside a desktop session of their own.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace brindle::bench::desktop {

using Json = nlohmann::json;

inline Json request(const std::filesystem::path& socket_path, const Json& body) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return Json();
  }
  // Above the hooks' 20 s limit for a page script: an answer that never
  // comes ends the wait instead of the benchmark.
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string line = body.dump() + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) reply.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  auto parsed = Json::parse(reply, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

inline Json eval(const std::filesystem::path& socket_path, const std::string& body) {
  auto reply = request(socket_path, {{"op", "eval"}, {"body", body}});
  return reply.is_object() && reply.value("ok", false) ? reply["value"] : Json();
}

inline double number(const Json& value) { return value.is_number() ? value.get<double>() : -1.0; }

// `program` as a child with the environment as the caller set it; its
// standard output to `out` (else nowhere), its standard error nowhere.
inline pid_t start_program(const char* program, const std::filesystem::path& out = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int to = out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(to, 1);
    ::dup2(null, 2);
    ::execl(program, program, nullptr);
    ::_exit(127);
  }
  return pid;
}

// Runs `inside` in a desktop session of its own: the first call execs this
// program again under `session` (the tests' desktop-session wrapper); the
// run inside it calls `inside`.
inline int in_desktop_session(const char* session, bool window_manager, int (*inside)()) {
  if (std::getenv("BRINDLE_BENCH_IN_DESKTOP_SESSION") != nullptr) return inside();
  ::setenv("BRINDLE_BENCH_IN_DESKTOP_SESSION", "1", 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (window_manager) {
    ::execl(session, session, "--window-manager", "--", self.c_str(), nullptr);
  } else {
    ::execl(session, session, "--", self.c_str(), nullptr);
  }
  std::perror("desktop-session");
  return 1;
}

}  // namespace brindle::bench::desktop
