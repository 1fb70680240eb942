// The four probes of the health checker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "reconciler/health/health.hpp"
#include "reconciler/health/http_probe.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "utils/net/redact.hpp"

namespace brindle::reconciler {
namespace {

namespace os = utils::os;
namespace asio = runtime::asio;
using runtime::asio::use_awaitable;

// Only this many lines at the end of a log are searched; a match further back no longer counts.
constexpr std::size_t kLogWindow = 1000;
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Truncates: 1.9 ms is logged as 1.
long long whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ["a", "b"]: each item quoted.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

// The level decides only whether the event is emitted; callers have built its message and fields
// by then.
void event(log::Level level, std::string message, std::vector<log::Field> fields) {
  if (log::enabled(level)) log::emit(level, kHealthTarget, std::move(message), std::move(fields));
}

// ---- loopback connections ----

// A probe's socket and what its deadline did to it, shared with the timer's
// handler, which may run after the probe's frame is gone. Handler and probe
// both run on the probe's strand.
struct Attempt {
  asio::ip::tcp::socket socket;
  // Tells a wait ended by the deadline from one that failed by itself. Look at it after each wait,
  // before the wait's own result.
  bool timed_out = false;
};

// The handler holds a share of the attempt, so the socket it cancels still exists even when the
// probe has returned. Cancelling the timer before it expires runs the handler with an error, and
// it leaves the attempt alone.
void arm(asio::steady_timer& deadline, const std::shared_ptr<Attempt>& attempt) {
  deadline.async_wait([attempt](const boost::system::error_code& waited) {
    if (waited) return;
    attempt->timed_out = true;
    attempt->socket.cancel();
  });
}

// Reading SO_ERROR also clears it, so ask once per connect. A getsockopt that fails is itself
// reported as the failure; an IoError with no code means the connect succeeded.
error::IoError pending_error(int fd) {
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  return failure == 0 ? error::IoError{} : error::IoError::from_errno(failure);
}

// Opened here, not by Asio, so that a child spawned meanwhile never inherits
// it.
os::UniqueFd open_socket(int family) {
  // Both flags are set as the socket is created, which leaves no gap for a concurrent spawn.
  // Without SOCK_NONBLOCK the connect would block the worker thread instead of returning
  // EINPROGRESS.
  return os::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// On the loopback the handshake is done by the time connect() returns
// EINPROGRESS: a look without waiting settles nearly every probe there and
// then, with no reactor, timer or completion (each of which wakes a worker).
// nullopt: still under way.
std::optional<os::IoResult<void>> connected_at_once(int fd, int family, std::uint16_t port) {
  // Both addresses live at function scope because addr points into one of them until connect() has
  // read it.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* addr = nullptr;
  socklen_t size = 0;
  if (family == AF_INET6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    addr = reinterpret_cast<const sockaddr*>(&v6);
    size = sizeof v6;
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr = reinterpret_cast<const sockaddr*>(&v4);
    size = sizeof v4;
  }
  if (::connect(fd, addr, size) == 0) return os::IoResult<void>{};
  if (errno != EINPROGRESS) return os::IoResult<void>(unexpected(error::IoError::from_errno(errno)));
  pollfd ready{fd, POLLOUT, 0};
  // A zero timeout only looks. No event, or a failed poll, leaves the decision to the caller's
  // wait on the reactor.
  if (::poll(&ready, 1, 0) != 1) return std::nullopt;
  // A refused connect makes the socket writable too, so writability alone proves nothing; the
  // pending error separates ECONNREFUSED from a connection.
  if (auto failure = pending_error(fd); failure.code) return os::IoResult<void>(unexpected(std::move(failure)));
  return os::IoResult<void>{};
}

// The connect of the attempt's socket is under way: waits until it is
// writable (or the deadline cancels the wait). Nothing when it was cancelled.
runtime::Task<os::IoResult<void>> until_connected(std::shared_ptr<Attempt> attempt) {
  boost::system::error_code ec;
  co_await attempt->socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
  // A wait cut short by the deadline returns as a success, so callers must test timed_out before
  // they trust the result.
  if (attempt->timed_out) co_return os::IoResult<void>{};
  if (ec) co_return unexpected(error::IoError::from_errno(ec.value()));
  if (auto failure = pending_error(attempt->socket.native_handle()); failure.code) co_return unexpected(std::move(failure));
  co_return os::IoResult<void>{};
}

// ---- HTTP ----

enum class HttpOutcome { Status, TimedOut, Failed };
// The status counts only with Status and the error text only with Failed; a timeout carries
// neither.
struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Failed;
  int status = 0;
  std::string error;
};

// Connects the attempt's socket to localhost at the port: 127.0.0.1 first,
// then ::1, since "localhost" is both and a service may listen on either.
runtime::Task<os::IoResult<void>> connect_localhost(std::shared_ptr<Attempt> attempt, std::uint16_t port) {
  os::IoResult<void> outcome;
  // The second address is tried only when the first fails before the deadline. If both fail, the
  // error returned is that of ::1.
  for (const int family : {AF_INET, AF_INET6}) {
    boost::system::error_code ec;
    // The socket of the failed IPv4 try cannot be used for IPv6, and assign() needs a closed one.
    if (attempt->socket.is_open()) attempt->socket.close(ec);
    os::UniqueFd fd = open_socket(family);
    if (!fd) co_return unexpected(error::IoError::from_errno(errno));
    auto settled = connected_at_once(fd.get(), family, port);
    // Until assign() succeeds the descriptor belongs to fd, which closes it on the error return;
    // the release after it hands ownership to the attempt's socket and prevents a double close.
    attempt->socket.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) co_return unexpected(error::IoError::from_errno(ec.value()));
    (void)fd.release();
    // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
    if (settled) {
      outcome = std::move(*settled);
    } else {
      outcome = co_await until_connected(attempt);
    }
    // The caller's one deadline runs across both addresses, so a timeout on the first must not
    // start the second.
    if (outcome || attempt->timed_out) co_return outcome;
  }
  co_return outcome;
}

// One GET, read until the final response head; the body is never read and
// the connection is closed as soon as the status is known. No connection is
// kept between probes (each probe is a connection of its own, as a service
// expects of a check).
runtime::Task<HttpResult> http_get(std::string url, std::uint16_t port, std::chrono::nanoseconds timeout) {
  // A refused URL ends the probe here, before a socket is opened; its reason becomes the failure
  // text.
  auto request = probe_request(url, port);
  if (!request) co_return HttpResult{HttpOutcome::Failed, 0, std::move(request).error()};
  const auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(Attempt{asio::ip::tcp::socket(ex)});
  // One deadline spans connecting, sending and reading together: with a timeout of 3 s, a connect
  // that takes 2 s leaves 1 s for the answer.
  asio::steady_timer deadline(ex, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  arm(deadline, attempt);
  // Cancels the deadline on every way out, so that a finished probe leaves no timer waiting to
  // expire.
  struct Disarm {
    asio::steady_timer& timer;
    ~Disarm() { timer.cancel(); }
  } disarm{deadline};
  const HttpResult timed_out{HttpOutcome::TimedOut, 0, {}};

  auto connected = co_await connect_localhost(attempt, port);
  // Must come before the look at connected, which reads as a success when the deadline cancelled
  // the wait.
  if (attempt->timed_out) co_return timed_out;
  if (!connected) {
    co_return HttpResult{HttpOutcome::Failed, 0,
                         fmt::format("Failed to connect to localhost port {}: {}", port, connected.error().to_string())};
  }
  boost::system::error_code ec;
  // async_write goes on until the whole request is sent. The buffer only refers to the text, which
  // stays in this frame until then.
  co_await asio::async_write(attempt->socket, asio::buffer(*request), asio::redirect_error(use_awaitable, ec));
  if (attempt->timed_out) co_return timed_out;
  if (ec) co_return HttpResult{HttpOutcome::Failed, 0, fmt::format("Failed to send the request: {}", error::IoError::from_errno(ec.value()).to_string())};

  std::string received;
  std::array<char, 4096> chunk;
  while (true) {
    const std::size_t n =
        co_await attempt->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    if (attempt->timed_out) co_return timed_out;
    received.append(chunk.data(), n);
    // A head may be split at any byte, "HTTP/1.1 2" and then "00 OK", so all of it is read again
    // after each chunk. An endless head stops the loop too: past kMaxResponseHead the reading is
    // NotHttp.
    const HeadReading reading = read_response_head(received);
    if (const auto* final_status = std::get_if<FinalStatus>(&reading)) {
      co_return HttpResult{HttpOutcome::Status, final_status->code, {}};
    }
    if (const auto* not_http = std::get_if<NotHttp>(&reading)) co_return HttpResult{HttpOutcome::Failed, 0, not_http->why};
    // Reached only while the head is incomplete. The two texts separate a service that closed
    // without a word from one that broke off midway.
    if (ec == asio::error::eof) {
      co_return HttpResult{HttpOutcome::Failed, 0,
                           received.empty() ? "Empty reply from the server" : "Connection closed before the response head ended"};
    }
    if (ec) co_return HttpResult{HttpOutcome::Failed, 0, fmt::format("Failed to read the response: {}", error::IoError::from_errno(ec.value()).to_string())};
  }
}

// ---- TCP ----

enum class TcpOutcome { Connected, TimedOut, Failed };
// The error is filled in only for Failed.
struct TcpResult {
  TcpOutcome outcome = TcpOutcome::Failed;
  error::IoError error;
};

// A connect on the runtime's own reactor: a probe holds no blocking thread
// and costs no hop to the pool and back. Its deadline is one timer on the
// probe's strand (a parallel group around the connect cost two tasks more
// and their wake-ups, on every probe), armed only when the connect did not
// settle at once.
runtime::Task<TcpResult> tcp_connect(std::uint16_t port, std::chrono::nanoseconds timeout) {
  os::UniqueFd fd = open_socket(AF_INET);
  if (!fd) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(errno)};
  // Settled either way, the probe ends here: fd closes the connection, and no attempt or timer has
  // been created.
  if (auto settled = connected_at_once(fd.get(), AF_INET, port)) {
    if (!*settled) co_return TcpResult{TcpOutcome::Failed, std::move(*settled).error()};
    co_return TcpResult{TcpOutcome::Connected, {}};
  }
  const auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(Attempt{asio::ip::tcp::socket(ex)});
  boost::system::error_code ec;
  // As in connect_localhost, fd stays the owner until the socket has taken the descriptor.
  attempt->socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(ec.value())};
  (void)fd.release();
  asio::steady_timer deadline(ex, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  arm(deadline, attempt);
  auto connected = co_await until_connected(attempt);
  deadline.cancel();
  // Tested first, since a cancelled wait comes back as a success and would pass for Connected.
  if (attempt->timed_out) co_return TcpResult{TcpOutcome::TimedOut, {}};
  if (!connected) co_return TcpResult{TcpOutcome::Failed, std::move(connected).error()};
  co_return TcpResult{TcpOutcome::Connected, {}};
}

// ---- log pattern ----

struct LogWindow {
  std::deque<std::string> lines;
};

void push_line(LogWindow& w, std::string line) {
  w.lines.push_back(std::move(line));
  if (w.lines.size() > kLogWindow) w.lines.pop_front();
}

error::IoError not_utf8() {
  return error::IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::string(kNotUtf8)};
}

// Reads the file from its start but keeps only the window, the unfinished line and one buffer in
// memory. Blocks, so it belongs on the blocking pool. Invalid UTF-8 fails the read wherever it
// occurs, even in a line that would have left the window by the end.
error::Expected<LogWindow, error::IoError> read_window(const std::filesystem::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(error::IoError::from_errno(errno));
  LogWindow window;
  // The line begun but not yet ended, carried over from one read to the next.
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal arrived before any data; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(error::IoError::from_errno(errno));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // Done on the joined line, so a CR at the end of one buffer and its LF at the start of the
      // next are still recognised.
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      // Checked per whole line, not per buffer: a multibyte character may be split between two
      // reads, and each half alone would be invalid.
      if (!utils::is_valid_utf8(pending)) return unexpected(not_utf8());
      push_line(window, std::move(pending));
      // A moved-from string has no specified content; the next line must start empty.
      pending.clear();
    }
  }
  // A last line without a newline counts as well. A file that ends in a newline adds no empty line
  // here.
  if (!pending.empty()) {
    if (!utils::is_valid_utf8(pending)) return unexpected(not_utf8());
    push_line(window, std::move(pending));
  }
  return window;
}

// ---- command ----

// The pidfd becomes readable when the child ends, so the wait holds no thread.
runtime::Task<os::IoResult<void>> await_exit(pid_t pid);

}  // namespace

// Turns the outcome of one GET into a health. Every failure, from a refused URL to an unexpected
// status, comes back as unhealthy with its reason, not as an error. The instance is held by
// reference and must outlive the task.
runtime::Task<Result<HealthStatus>> HealthChecker::check_http(const ServiceInstance& instance,
                                                              std::optional<std::string> url,
                                                              std::vector<std::uint16_t> expected,
                                                              Duration timeout) const {
  const std::string& service = instance.service.name;
  if (!url || !instance.status.port) {
    event(log::Level::Warn, "No HTTP endpoint configured for health check", {log::field("service", service)});
    co_return HealthStatus::unhealthy("No HTTP endpoint configured");
  }
  // Logs get the redacted URL; the request below is built from the full one.
  event(log::Level::Debug, "Performing HTTP health check", {log::field("service", service), log::field("url", utils::redact_url(*url))});
  const std::string target = *url;
  const HttpResult result = co_await http_get(target, *instance.status.port, timeout);
  switch (result.outcome) {
    case HttpOutcome::TimedOut:
      event(log::Level::Error, "HTTP health check timed out",
            {log::field("service", service), log::field("url", utils::redact_url(target)), log::field("timeout_ms", whole_ms(timeout))});
      co_return HealthStatus::unhealthy("Request timed out");
    case HttpOutcome::Failed:
      event(log::Level::Error, "HTTP health check failed",
            {log::field("service", service), log::field("url", utils::redact_url(target)), log::field("error", result.error)});
      co_return HealthStatus::unhealthy(fmt::format("Request failed: {}", result.error));
    case HttpOutcome::Status: break;
  }
  // An exact match with one listed code passes. Redirects are not followed, so a 301 passes only
  // if 301 is listed, and an empty list lets nothing pass.
  for (auto code : expected) {
    if (code == result.status) {
      event(log::Level::Info, "HTTP health check passed",
            {log::field("service", service), log::field("status_code", result.status)});
      co_return HealthStatus::healthy();
    }
  }
  event(log::Level::Warn, "HTTP health check failed: unexpected status code",
        {log::field("service", service), log::field("status_code", result.status),
         log::field("expected", fmt::format("{}", expected))});
  co_return HealthStatus::unhealthy(fmt::format("Unexpected HTTP status: {}", result.status));
}

// Healthy means that the handshake completed; no byte is sent or read. The caller has already
// chosen between the check's port and the instance's, and the instance serves only the log here.
runtime::Task<HealthStatus> HealthChecker::check_tcp(const ServiceInstance& instance, std::optional<std::uint16_t> port,
                                                     Duration timeout) const {
  const std::string& service = instance.service.name;
  if (!port) {
    event(log::Level::Warn, "No TCP port configured for health check", {log::field("service", service)});
    co_return HealthStatus::unhealthy("No TCP port configured");
  }
  const std::string addr = fmt::format("127.0.0.1:{}", *port);
  event(log::Level::Debug, "Performing TCP health check", {log::field("service", service), log::field("addr", addr)});
  const std::uint16_t p = *port;
  auto outcome = co_await tcp_connect(p, timeout);
  if (outcome.outcome == TcpOutcome::TimedOut) {
    event(log::Level::Error, "TCP health check timed out",
          {log::field("service", service), log::field("port", p), log::field("timeout_ms", whole_ms(timeout))});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection timed out on port {}", p));
  }
  // Covers every failure short of the deadline, a socket that could not be opened included; the
  // error field holds the actual reason.
  if (outcome.outcome == TcpOutcome::Failed) {
    const std::string text = outcome.error.to_string();
    event(log::Level::Warn, "TCP health check failed: connection refused",
          {log::field("service", service), log::field("port", p), log::field("error", text)});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection failed on port {}: {}", p, text));
  }
  event(log::Level::Info, "TCP health check passed", {log::field("service", service), log::field("port", p)});
  co_return HealthStatus::healthy();
}

// Runs the command in a process group of its own and compares its exit code. The steps depend on
// their order: spawn, guard, wait for the end under the timeout, and only then reap for the code.
runtime::Task<HealthStatus> HealthChecker::check_exec(std::vector<std::string> command, std::int32_t expected_exit_code,
                                                      Duration timeout) const {
  // Must precede front() and begin() + 1, which are undefined on an empty vector.
  if (command.empty()) {
    event(log::Level::Warn, "Empty command provided for exec health check", {});
    co_return HealthStatus::unhealthy("No command configured");
  }
  os::SpawnOptions options;
  options.program = command.front();
  // The program is not repeated among the arguments: ["sh", "-c", "true"] runs sh with ["-c",
  // "true"].
  options.args.assign(command.begin() + 1, command.end());
  event(log::Level::Debug, "Performing exec health check",
        {log::field("program", command.front()), log::field("args", quoted_list(options.args))});
  const std::string command_text = quoted_list(command);
  // Its own group, so that a timeout ends what the command started as well.
  options.own_process_group = true;
  options.stdin_from = os::Input::Inherit;
  // Nobody reads the output: a pipe would end a talkative command by SIGPIPE.
  options.stdout_to = os::Output::null();
  options.stderr_to = os::Output::null();

  // For a command that could not be started or waited for. One that ran and returned the wrong
  // code is reported at the end instead.
  auto failed = [&command_text](const std::string& text) {
    event(log::Level::Error, "Exec health check failed: command error",
          {log::field("command", command_text), log::field("error", text)});
    return HealthStatus::unhealthy(fmt::format("Command failed: {}", text));
  };

  auto spawned = os::spawn(options);
  if (!spawned) co_return failed(spawned.error().to_string());
  // The guard kills the group and reaps on every way out: timeout, failure, abandonment.
  os::ChildGuard child(spawned->pid, true);

  const pid_t pid = child.pid();
  // The child is not reaped until child.wait(), so its PID cannot pass to another process before
  // await_exit opens it, even if the command has already ended.
  auto ended = co_await runtime::with_timeout(timeout, await_exit(pid));
  if (!ended && ended.error().timed_out()) {
    event(log::Level::Error, "Exec health check timed out",
          {log::field("command", command_text), log::field("timeout_ms", whole_ms(timeout))});
    co_return HealthStatus::unhealthy("Command timed out");
  }
  // Two layers can fail: the outer result is that of the limited wait, the inner one what
  // await_exit itself returned.
  if (!ended) co_return failed(ended.error().message);
  if (!*ended) co_return failed(ended->error().to_string());
  // The command has ended by now, so this collects its status without holding up the worker
  // thread.
  auto status = child.wait();
  if (!status) co_return failed(status.error().to_string());

  const int code = status->code_or_minus_one();
  if (code == expected_exit_code) {
    event(log::Level::Info, "Exec health check passed",
          {log::field("command", command_text), log::field("exit_code", code)});
    co_return HealthStatus::healthy();
  }
  event(log::Level::Warn, "Exec health check failed: unexpected exit code",
        {log::field("command", command_text), log::field("expected", expected_exit_code), log::field("actual", code)});
  co_return HealthStatus::unhealthy(fmt::format("Command exited with code {} (expected {})", code, expected_exit_code));
}

// Searches the newest lines of the instance's stdout log for the pattern. Only a failed read is
// returned as an error; a bad pattern, no configured log or a missing file is unhealthy. It takes
// no timeout, so the caller has to bound it.
runtime::Task<Result<HealthStatus>> HealthChecker::check_log_pattern(const ServiceInstance& instance,
                                                                     std::string pattern,
                                                                     bool indicates_health) const {
  const std::string& service = instance.service.name;
  event(log::Level::Debug, "Performing log pattern health check",
        {log::field("service", service), log::field("pattern", pattern),
         log::field("indicates_health", indicates_health)});
  RE2::Options re_options;
  re_options.set_log_errors(false);  // the error travels in the reason, not on stderr
  const RE2 re(pattern, re_options);
  // Compiled before the log is looked at, so a bad pattern is reported even when there is no log
  // yet.
  if (!re.ok()) {
    event(log::Level::Error, "Invalid regex pattern for log health check",
          {log::field("service", service), log::field("pattern", pattern), log::field("error", re.error())});
    co_return HealthStatus::unhealthy(fmt::format("Invalid pattern: {}", re.error()));
  }
  if (!instance.status.stdout_path) {
    event(log::Level::Debug, "No stdout log path configured for pattern health check", {log::field("service", service)});
    co_return HealthStatus::unhealthy("No log file configured");
  }
  const std::filesystem::path path = *instance.status.stdout_path;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Any failure to look the path up ends here as unhealthy. A file that is found but cannot be
  // opened or read becomes an error further down.
  if (ec) {
    event(log::Level::Debug, "Log file not found for pattern health check",
          {log::field("service", service), log::field("log_path", path.string())});
    co_return HealthStatus::unhealthy("Log file not found");
  }
  // The closure owns a copy of the path, because it runs on another thread and must not depend on
  // this frame.
  auto read = [path] { return read_window(path); };
  auto window = co_await runtime::run_blocking(read);
  if (!window) co_return unexpected(BrindleError::from(std::move(window).error()));

  bool found = false;
  for (const auto& line : window->lines) {
    // Matches anywhere within one line. Lines are tested singly and without their newline, so ^
    // and $ mean the line's ends and a pattern cannot span two lines.
    if (RE2::PartialMatch(line, re)) {
      found = true;
      break;
    }
  }
  // With indicates_health true the pattern must be present, with false it must be absent. An empty
  // log therefore passes a check for a failure pattern such as "panic" and fails one for "ready".
  if (found == indicates_health) {
    event(log::Level::Info, "Log pattern health check passed",
          {log::field("service", service), log::field("pattern", pattern), log::field("pattern_found", found)});
    co_return HealthStatus::healthy();
  }
  event(log::Level::Warn, "Log pattern health check failed",
        {log::field("service", service), log::field("pattern", pattern), log::field("pattern_found", found),
         log::field("indicates_health", indicates_health)});
  co_return HealthStatus::unhealthy(found ? fmt::format("Pattern '{}' found in logs (indicates failure)", pattern)
                                          : fmt::format("Pattern '{}' not found in logs", pattern));
}

namespace {

// Reports only that the process has ended; its exit status is left for check_exec to collect
// through the guard.
runtime::Task<os::IoResult<void>> await_exit(pid_t pid) {
  os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) co_return unexpected(error::IoError::from_errno(errno));
  // The stream takes the descriptor over and closes it when the coroutine ends, also when a
  // timeout abandons the wait.
  runtime::asio::posix::stream_descriptor stream(co_await runtime::asio::this_coro::executor, pidfd.release());
  // No error code is redirected here, so a failed wait throws instead of returning an IoError as
  // the waits above do.
  co_await stream.async_wait(runtime::asio::posix::stream_descriptor::wait_read, use_awaitable);
  co_return os::IoResult<void>{};
}

}  // namespace
}  // namespace brindle::reconciler
