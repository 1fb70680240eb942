// brindle-log-relay: copies one binary service's standard output and error
// into its rotated log files. A process of its own rather than tasks of the
// engine, so that a service keeps running, and logging, when the engine
// process ends: it holds the only read ends of the service's pipes.
//
// Started by the engine (see utils/log/log_relay_command.hpp for the
// descriptors and arguments) in a process group of its own. It ends when
// both streams have ended; the stop of a service never signals it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/log/log_relay_command.hpp"
#include "utils/log/rotating_log.hpp"

namespace {

using brindle::utils::LogLineWriter;
using brindle::utils::LogRelayCommand;
using brindle::utils::RotatingLogWriter;

constexpr std::size_t kReadBuffer = 8192;
constexpr int kUsageExit = 2;
constexpr std::string_view kUsage = "usage: brindle-log-relay MAX_FILE_SIZE MAX_FILES STDOUT_LOG STDERR_LOG\n";

struct Stream {
  int fd;
  std::string_view name;  // "stdout" or "stderr", for the warning
  LogLineWriter writer;
};

// The engine's diagnostics pipe: may be gone with the engine, so a failed
// write is dropped (SIGPIPE is ignored).
void report(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void warn_write_failed(const Stream& stream, const brindle::error::IoError& error) {
  report("Failed to write to " + std::string(stream.name) + " log: " + error.to_string() + "\n");
}

// Ends a stream at the end of its output, or when it can no longer be read.
void close_stream(Stream& stream) {
  ::close(stream.fd);
  stream.fd = -1;
}

// A write that fails (a full disk) never ends the stream: the service would
// die of EPIPE at its next write for a fault of the disk. The writer drops
// and counts the lines meanwhile; the warning comes once per such spell.
void write_or_drop(Stream& stream, std::string_view bytes, bool at_end) {
  const bool was_dropping = stream.writer.dropped() > 0;
  auto w = at_end ? stream.writer.finish() : stream.writer.write(bytes);
  if (!w && !was_dropping) warn_write_failed(stream, w.error());
}

// One readable (or hung-up) stream: copies what is there, ends it at the end
// of its output or after a failed read (silently).
void drain_once(Stream& stream, std::array<char, kReadBuffer>& buf) {
  ssize_t n = ::read(stream.fd, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    close_stream(stream);
    return;
  }
  if (n == 0) {
    write_or_drop(stream, {}, true);
    close_stream(stream);
    return;
  }
  write_or_drop(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)), false);
}

// Once both streams have ended: lines dropped since the last write that
// worked are said in the log, or, when it still takes no write, to the
// engine, which keeps the notice for it.
void say_dropped_lines(std::span<Stream, 2> streams) {
  for (Stream& stream : streams) {
    if (stream.writer.dropped() == 0) continue;
    const std::string notice = stream.writer.notice();
    if (stream.writer.write_notice()) continue;
    report(fmt::format(brindle::utils::kUnwrittenNotice, stream.name, notice) + "\n");
  }
}

void relay(std::span<Stream, 2> streams) {
  std::array<char, kReadBuffer> buf;
  for (;;) {
    std::array<pollfd, 2> fds{};
    for (std::size_t k = 0; k < streams.size(); ++k) fds[k] = {streams[k].fd, POLLIN, 0};
    if (streams[0].fd < 0 && streams[1].fd < 0) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
      if (streams[k].fd < 0 || fds[k].revents == 0) continue;
      if (fds[k].revents & POLLNVAL) {
        streams[k].fd = -1;
        continue;
      }
      drain_once(streams[k], buf);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C in the engine's terminal, the engine's own stop signals and a
  // closed terminal must not cut a running service off from its logs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_IGN);
  // Whatever started it, nothing but the descriptors of the protocol stays.
  ::close_range(brindle::utils::kRelayStderrFd + 1, ~0U, 0);

  std::optional<LogRelayCommand> command =
      brindle::utils::parse_log_relay_arguments(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (!command) {
    report(kUsage);
    return kUsageExit;
  }

  std::array<Stream, 2> streams{
      Stream{brindle::utils::kRelayStdoutFd, "stdout", LogLineWriter(RotatingLogWriter(command->stdout_log, command->limits))},
      Stream{brindle::utils::kRelayStderrFd, "stderr", LogLineWriter(RotatingLogWriter(command->stderr_log, command->limits))},
  };
  // Both files exist now: the engine may spawn the service.
  constexpr char kReady = 'r';
  while (::write(brindle::utils::kRelayReadyFd, &kReady, 1) < 0 && errno == EINTR) {
  }
  ::close(brindle::utils::kRelayReadyFd);

  relay(streams);
  say_dropped_lines(streams);
  return 0;
}
