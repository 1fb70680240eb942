// The four probes of the health checker.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "reconciler/health/health.hpp"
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
using runtime::asio::use_awaitable;

constexpr std::size_t kLogWindow = 1000;
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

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

void event(log::Level level, std::string message, std::vector<log::Field> fields) {
  if (log::enabled(level)) log::emit(level, kHealthTarget, std::move(message), std::move(fields));
}

// ---- HTTP ----

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

enum class HttpOutcome { Status, TimedOut, Failed, NoClient };
struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Failed;
  long status = 0;
  std::string error;
};

// The body is never read: the first chunk of it ends the transfer.
std::size_t discard_body(char*, std::size_t, std::size_t, void*) { return 0; }

// Parses the URL and refuses any that does not address localhost at the
// service's port, so that an endpoint cannot redirect the probe elsewhere.
HttpResult guarded_url(const std::string& url, std::uint16_t port, std::unique_ptr<CURLU, CurlUrlDeleter>& out) {
  out.reset(curl_url());
  if (!out) return {HttpOutcome::NoClient, 0, "out of memory"};
  if (auto rc = curl_url_set(out.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return {HttpOutcome::Failed, 0, fmt::format("builder error: {}", curl_url_strerror(rc))};
  }
  CurlText host, port_text;
  if (curl_url_get(out.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || std::string_view(host.text) != "localhost") {
    return {HttpOutcome::Failed, 0, fmt::format("URL host is not localhost: {}", host.text ? host.text : "")};
  }
  if (curl_url_get(out.get(), CURLUPART_PORT, &port_text.text, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      std::string_view(port_text.text) != std::to_string(port)) {
    return {HttpOutcome::Failed, 0,
            fmt::format("URL port is not the service's port {}: {}", port, port_text.text ? port_text.text : "")};
  }
  return {HttpOutcome::Status, 0, {}};
}

HttpResult http_get(const std::string& url, std::uint16_t port, std::chrono::nanoseconds timeout) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // One client per blocking thread, reset after each probe: building one
  // per probe cost more than the probe of a local port. No connection is
  // kept between probes (each probe is a connection of its own, as a
  // service expects of a check).
  thread_local std::unique_ptr<CURL, CurlEasyDeleter> easy;
  if (!easy) easy.reset(curl_easy_init());
  if (!easy) return {HttpOutcome::NoClient, 0, "failed to initialise the HTTP client"};
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed;
  if (auto guard = guarded_url(url, port, parsed); guard.outcome != HttpOutcome::Status) return guard;

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  const long timeout_ms = std::max<long>(1, static_cast<long>(whole_ms(timeout)));
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // a proxy would send the probe off the host
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps no pointer to this probe's URL or buffer.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  curl_easy_reset(c);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && status > 0)) return {HttpOutcome::Status, status, {}};
  if (rc == CURLE_OPERATION_TIMEDOUT) return {HttpOutcome::TimedOut, 0, {}};
  return {HttpOutcome::Failed, 0, std::move(text)};
}

// ---- TCP ----

enum class TcpOutcome { Connected, TimedOut, Failed };
struct TcpResult {
  TcpOutcome outcome = TcpOutcome::Failed;
  error::IoError error;
};

// A connect on the runtime's own reactor: a probe holds no blocking thread
// and costs no hop to the pool and back. Its deadline is one timer on the
// probe's strand (a parallel group around the connect cost two tasks more
// and their wake-ups, on every probe). Opened here, not by Asio, so that a
// child spawned meanwhile never inherits it; closed when the probe ends.
//
// On the loopback the handshake is done by the time connect() returns
// EINPROGRESS: a look without waiting settles nearly every probe there and
// then, with no reactor, timer or completion (each of which wakes a worker).
std::optional<TcpResult> connected_at_once(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return TcpResult{TcpOutcome::Connected, {}};
  }
  if (errno != EINPROGRESS) return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(errno)};
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) return std::nullopt;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(failure)};
  return TcpResult{TcpOutcome::Connected, {}};
}

runtime::Task<TcpResult> tcp_connect(std::uint16_t port, std::chrono::nanoseconds timeout) {
  namespace asio = runtime::asio;
  struct Attempt {
    asio::ip::tcp::socket socket;
    bool timed_out = false;
  };
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(errno)};
  if (auto settled = connected_at_once(fd.get(), port)) co_return std::move(*settled);
  const auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  auto attempt = std::make_shared<Attempt>(Attempt{asio::ip::tcp::socket(ex)});
  boost::system::error_code ec;
  attempt->socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(ec.value())};
  (void)fd.release();
  asio::steady_timer deadline(ex, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  deadline.async_wait([attempt](const boost::system::error_code& waited) {
    if (waited) return;
    attempt->timed_out = true;
    attempt->socket.cancel();
  });
  // The connect is under way: what is left is to wait until it is writable.
  co_await attempt->socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
  deadline.cancel();
  if (attempt->timed_out) co_return TcpResult{TcpOutcome::TimedOut, {}};
  if (ec) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(ec.value())};
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(attempt->socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) co_return TcpResult{TcpOutcome::Failed, error::IoError::from_errno(failure)};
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

error::Expected<LogWindow, error::IoError> read_window(const std::filesystem::path& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(error::IoError::from_errno(errno));
  LogWindow window;
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (!utils::is_valid_utf8(pending)) return unexpected(not_utf8());
      push_line(window, std::move(pending));
      pending.clear();
    }
  }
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

runtime::Task<Result<HealthStatus>> HealthChecker::check_http(const ServiceInstance& instance,
                                                              std::optional<std::string> url,
                                                              std::vector<std::uint16_t> expected,
                                                              Duration timeout) const {
  const std::string& service = instance.service.name;
  if (!url || !instance.status.port) {
    event(log::Level::Warn, "No HTTP endpoint configured for health check", {log::field("service", service)});
    co_return HealthStatus::unhealthy("No HTTP endpoint configured");
  }
  event(log::Level::Debug, "Performing HTTP health check", {log::field("service", service), log::field("url", utils::redact_url(*url))});
  const std::string target = *url;
  const std::uint16_t port = *instance.status.port;
  auto call = [target, port, timeout] { return http_get(target, port, timeout); };
  HttpResult result = co_await runtime::run_blocking(call);
  switch (result.outcome) {
    case HttpOutcome::NoClient:
      co_return unexpected(BrindleError::from(error::HttpClientError{result.error}));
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
  if (outcome.outcome == TcpOutcome::Failed) {
    const std::string text = outcome.error.to_string();
    event(log::Level::Warn, "TCP health check failed: connection refused",
          {log::field("service", service), log::field("port", p), log::field("error", text)});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection failed on port {}: {}", p, text));
  }
  event(log::Level::Info, "TCP health check passed", {log::field("service", service), log::field("port", p)});
  co_return HealthStatus::healthy();
}

runtime::Task<HealthStatus> HealthChecker::check_exec(std::vector<std::string> command, std::int32_t expected_exit_code,
                                                      Duration timeout) const {
  if (command.empty()) {
    event(log::Level::Warn, "Empty command provided for exec health check", {});
    co_return HealthStatus::unhealthy("No command configured");
  }
  os::SpawnOptions options;
  options.program = command.front();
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
  auto ended = co_await runtime::with_timeout(timeout, await_exit(pid));
  if (!ended && ended.error().timed_out()) {
    event(log::Level::Error, "Exec health check timed out",
          {log::field("command", command_text), log::field("timeout_ms", whole_ms(timeout))});
    co_return HealthStatus::unhealthy("Command timed out");
  }
  if (!ended) co_return failed(ended.error().message);
  if (!*ended) co_return failed(ended->error().to_string());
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
  if (ec) {
    event(log::Level::Debug, "Log file not found for pattern health check",
          {log::field("service", service), log::field("log_path", path.string())});
    co_return HealthStatus::unhealthy("Log file not found");
  }
  auto read = [path] { return read_window(path); };
  auto window = co_await runtime::run_blocking(read);
  if (!window) co_return unexpected(BrindleError::from(std::move(window).error()));

  bool found = false;
  for (const auto& line : window->lines) {
    if (RE2::PartialMatch(line, re)) {
      found = true;
      break;
    }
  }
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

runtime::Task<os::IoResult<void>> await_exit(pid_t pid) {
  os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) co_return unexpected(error::IoError::from_errno(errno));
  runtime::asio::posix::stream_descriptor stream(co_await runtime::asio::this_coro::executor, pidfd.release());
  co_await stream.async_wait(runtime::asio::posix::stream_descriptor::wait_read, use_awaitable);
  co_return os::IoResult<void>{};
}

}  // namespace
}  // namespace brindle::reconciler
