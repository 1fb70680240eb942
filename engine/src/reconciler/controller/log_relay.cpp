/*
 * Starts the relay process that takes over a service's stdout and stderr, and returns only once it
 * has reported ready. Two pipes are made first; the relay inherits their read ends, and the caller
 * receives the write ends to give to the service. The relay's own stdout carries a single ready
 * byte and its stderr carries warnings, which later become the caller's diagnostics pipe. The
 * reads and the wait block the calling thread.
 */
#include "reconciler/controller/log_relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/os/companion_program.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using utils::os::UniqueFd;

// Owns both ends, so an early return closes whatever was already opened.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

error::Expected<Pipe, std::string> make_pipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would keep
  // the relay from seeing end-of-file.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return error::unexpected(fmt::format("pipe: {}", error::IoError::from_errno(errno).to_string()));
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Everything left in a pipe whose writers are gone.
std::string read_rest(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text like end-of-file does, keeping what was read so far.
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// One byte, or nothing when the relay ended (or closed the pipe) first.
bool await_ready(int fd) {
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End-of-file gives 0 and an error gives -1, both meaning not ready; the byte's value is not
    // checked.
    return n == 1;
  }
}

}  // namespace

error::Expected<fs::path, std::string> find_log_relay() {
  return utils::os::find_companion_program(utils::kLogRelayProgram, BRINDLE_LOG_RELAY_INSTALL_PATH);
}

error::Expected<StartedLogRelay, std::string> start_log_relay(const fs::path& program,
                                                              const utils::LogRelayCommand& command) {
  auto out = make_pipe();
  if (!out) return error::unexpected(std::move(out).error());
  auto err = make_pipe();
  if (!err) return error::unexpected(std::move(err).error());

  utils::os::SpawnOptions options;
  options.program = program;
  options.args = utils::log_relay_arguments(command);
  // The root, so that the relay pins no directory of the engine's.
  options.working_dir = "/";
  options.env_mode = utils::os::EnvMode::Exact;
  // A signal sent to the engine's process group does not reach the relay, so it can go on draining
  // output.
  options.own_process_group = true;
  options.stdin_from = utils::os::Input::Null;
  options.stdout_to = utils::os::Output::pipe();  // the ready byte
  options.stderr_to = utils::os::Output::pipe();  // the warnings
  options.pass_fds = {out->read_end.get(), err->read_end.get()};
  static_assert(utils::kRelayStdoutFd == 3 && utils::kRelayStderrFd == 4, "passed in this order from 3 up");

  auto relay = utils::os::spawn(options);
  if (!relay) return error::unexpected(fmt::format("{}: {}", program.string(), relay.error().to_string()));
  // From here on the relay holds the only read ends.
  out->read_end.reset();
  // With no read end left here, a write after the relay's death fails at once instead of blocking
  // on a full pipe.
  err->read_end.reset();
  utils::os::ChildGuard guard(relay->pid, true);

  if (!await_ready(relay->stdout_pipe.get())) {
    // Reaped before its stderr is read, so that the read meets end-of-file.
    auto status = guard.wait();
    std::string said = read_rest(relay->stderr_pipe.get());
    while (!said.empty() && said.back() == '\n') said.pop_back();
    // An exit status of 2 with "no space" on stderr gives "(exited with status 2: no space)".
    std::string detail = status ? (status->signaled ? fmt::format("killed by signal {}", status->signal)
                                                    : fmt::format("exited with status {}", status->code))
                                : status.error().to_string();
    if (!said.empty()) detail += ": " + said;
    return error::unexpected(fmt::format("{} ended before opening the log files ({})", program.string(), detail));
  }

  StartedLogRelay started;
  // From here the caller owns the child and has to reap it.
  started.pid = guard.release();
  started.stdout_pipe = std::move(out->write_end);
  started.stderr_pipe = std::move(err->write_end);
  started.diagnostics = std::move(relay->stderr_pipe);
  return started;
}

}  // namespace brindle::reconciler
