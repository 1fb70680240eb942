#include "utils/net/fetch_client.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "runtime/timeout.hpp"
#include "utils/archive/archive.hpp"
#include "utils/log/log.hpp"
#include "utils/net/redact.hpp"
#include "utils/os/companion_program.hpp"
#include "utils/os/spawn.hpp"
#include "utils/text/whole_number.hpp"

namespace brindle::utils {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using os::UniqueFd;

// A helper asked to stop ends its transfer within about a second (libcurl
// looks at the request once a second); past this it is killed.
constexpr std::chrono::seconds kStopGrace{3};
// A helper whose pipe has ended is exiting; one that lingers is killed.
constexpr std::chrono::seconds kExitGrace{5};
// Longer than any frame header the helper writes.
constexpr std::size_t kMaxHeaderLine = 64;
constexpr std::string_view kLogTarget = "brindle::utils::fetch";

struct Frame {
  FrameTag tag;
  std::string payload;
};

// The frames of one helper's pipe, read on the task's strand.
class FrameReader {
 public:
  FrameReader(const runtime::Executor& ex, UniqueFd fd) : pipe_(ex, fd.release()) {}

  // The next frame; nothing at the end of the pipe or after a line that is
  // no frame (`broken()` then tells). A cancelled wait throws, as every
  // cancelled wait of a task does.
  runtime::Task<std::optional<Frame>> next() {
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        auto header = parse_frame_header(std::string_view(pending_).substr(0, newline));
        if (!header) {
          broken_ = true;
          co_return std::nullopt;
        }
        const std::size_t end = newline + 1 + header->second;
        if (pending_.size() >= end) {
          Frame frame{header->first, pending_.substr(newline + 1, header->second)};
          pending_.erase(0, end);
          co_return frame;
        }
      } else if (pending_.size() > kMaxHeaderLine) {
        broken_ = true;
        co_return std::nullopt;
      }
      boost::system::error_code ec;
      const std::size_t n =
          co_await pipe_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        broken_ = broken_ || !pending_.empty();
        co_return std::nullopt;
      }
      pending_.append(chunk_.data(), n);
    }
  }

  bool broken() const { return broken_; }
  void close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor pipe_;
  std::string pending_;
  // In the task's frame, one per download running: most frames are a few
  // bytes, and a body's are as large as libcurl's writes (16 KiB).
  std::array<char, 16 * 1024> chunk_{};
  bool broken_ = false;
};


// The text that opens an unpacking's failures, by the archive's format.
std::string_view extract_failed_prefix(std::string_view file_name) {
  switch (reconciler::archive_format(file_name)) {
    case reconciler::ArchiveFormat::TarGz: return "Failed to extract tar.gz";
    case reconciler::ArchiveFormat::Tar: return "Failed to extract tar";
    case reconciler::ArchiveFormat::Zip: return "Failed to extract zip";
    case reconciler::ArchiveFormat::Unsupported: break;
  }
  return "Failed to extract archive";
}

// A failure of the helper itself, in the words of the stage it was in.
FetchFailure helper_failed(const FetchCommand& command, FetchStage stage, std::string_view why) {
  if (stage == FetchStage::Extract) {
    return {stage, BrindleError::file_system(command.path,
                                             fmt::format("{}: {}", extract_failed_prefix(command.file_name), why))};
  }
  return {stage, BrindleError::network(fmt::format("Failed to download from '{}': {}", redact_url(command.url), why))};
}

// "STAGE KIND[ ERRNO]\nTEXT", as the helper writes it.
std::optional<FetchFailure> parse_failure(const FetchCommand& command, std::string_view payload) {
  const auto newline = payload.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view head = payload.substr(0, newline);
  std::string text(payload.substr(newline + 1));
  const auto space = head.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view stage_name = head.substr(0, space);
  std::string_view kind = head.substr(space + 1);
  FetchStage stage;
  if (stage_name == "download") {
    stage = FetchStage::Download;
  } else if (stage_name == "extract") {
    stage = FetchStage::Extract;
  } else {
    return std::nullopt;
  }
  if (kind == "network") return FetchFailure{stage, BrindleError::network(std::move(text))};
  if (kind == "filesystem") return FetchFailure{stage, BrindleError::file_system(command.path, std::move(text))};
  if (kind.starts_with("io ")) {
    auto err = whole_number<int>(kind.substr(3));
    if (!err) return std::nullopt;
    return FetchFailure{stage, BrindleError::io(error::IoError::from_errno(*err))};
  }
  return std::nullopt;
}

void relay_log(std::string_view payload) {
  const auto newline = payload.find('\n');
  const auto space = payload.find(' ');
  if (newline == std::string_view::npos || space == std::string_view::npos || space > newline) return;
  auto level = whole_number<int>(payload.substr(0, space));
  if (!level || *level < 0 || *level > static_cast<int>(log::Level::Error)) return;
  log::emit(static_cast<log::Level>(*level), payload.substr(space + 1, newline - space - 1),
            std::string(payload.substr(newline + 1)));
}

std::optional<FetchProgress> parse_progress(std::string_view payload) {
  const auto space = payload.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto received = whole_number<std::uint64_t>(payload.substr(0, space));
  if (!received) return std::nullopt;
  FetchProgress progress{*received, std::nullopt};
  if (payload.substr(space + 1) != "-") {
    progress.total = whole_number<std::uint64_t>(payload.substr(space + 1));
    if (!progress.total) return std::nullopt;
  }
  return progress;
}

// The child's status once it has exited, polled (it is about to, or has
// just been signalled); nothing when `limit` passes first.
runtime::Task<std::optional<os::ExitStatus>> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = runtime::Clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto status = os::try_reap(pid);
    if (!status) co_return std::nullopt;  // not ours any more: nothing to wait for
    if (*status) co_return **status;
    if (runtime::Clock::now() >= deadline) co_return std::nullopt;
    co_await runtime::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Once a process: the helper confines itself as far as the kernel lets it.
void note_confinement_once() {
  static const bool noted = [] {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) {
      log::info(kLogTarget,
                "The kernel offers no Landlock (Linux 5.13 or later, enabled at boot): {} runs without its file "
                "system confinement; no new privileges, its memory and time limits and its own process group "
                "still apply",
                kFetchProgram);
    }
    return true;
  }();
  (void)noted;
}

std::string describe_end(const std::optional<os::ExitStatus>& status) {
  if (!status) return fmt::format("{} did not exit after closing its reports", kFetchProgram);
  if (status->signaled) return fmt::format("{} was killed by signal {}", kFetchProgram, status->signal);
  return fmt::format("{} exited with status {} before reporting an outcome", kFetchProgram, status->code);
}

}  // namespace

error::Expected<fs::path, std::string> find_fetch_program() {
  return os::find_companion_program(kFetchProgram, BRINDLE_FETCH_INSTALL_PATH);
}

runtime::Task<FetchResult> run_fetch(FetchCommand command, FetchObserver observer) {
  FetchStage stage = FetchStage::Download;
  note_confinement_once();
  const auto program = find_fetch_program();
  if (!program) co_return error::unexpected(helper_failed(command, stage, program.error()));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    co_return error::unexpected(helper_failed(
        command, stage, fmt::format("pipe: {}", error::IoError::from_errno(errno).to_string())));
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  os::SpawnOptions options;
  options.program = *program;
  options.args = fetch_arguments(command);
  // In a group of its own: the engine's stop signals and a terminal's keys
  // go to the engine alone, and an end reaches whatever the helper started.
  options.own_process_group = true;
  options.stdin_from = os::Input::Null;
  options.stdout_to = os::Output::null();
  // Whatever libcurl or OpenSSL print goes where the engine's own would.
  options.stderr_to = os::Output::inherit();
  options.pass_fds = {write_end.get()};
  static_assert(kFetchReportFd == 3, "the one descriptor passed, from 3 up");
  auto spawned = os::spawn(options);
  if (!spawned) {
    co_return error::unexpected(
        helper_failed(command, stage, fmt::format("cannot start {}: {}", program->string(), spawned.error().to_string())));
  }
  // Killed and reaped should this frame go unfinished (a runtime shutting down).
  os::ChildGuard guard(spawned->pid, true);
  write_end.reset();
  if (observer.started) observer.started(spawned->pid);

  FrameReader reader(co_await asio::this_coro::executor, std::move(read_end));
  FetchReply reply;
  std::optional<FetchFailure> failure;
  bool done = false;
  bool cancelled = false;
  try {
    while (!done && !failure) {
      auto frame = co_await reader.next();
      if (!frame) break;
      switch (frame->tag) {
        case FrameTag::Progress:
          if (auto p = parse_progress(frame->payload); p && observer.progress) observer.progress(*p);
          break;
        case FrameTag::Stage:
          if (frame->payload == "extracting") stage = FetchStage::Extract;
          if (observer.stage) observer.stage(frame->payload);
          break;
        case FrameTag::Log: relay_log(frame->payload); break;
        case FrameTag::ContentType: reply.content_type = std::move(frame->payload); break;
        case FrameTag::Body:
          if (command.max_bytes && reply.body.size() + frame->payload.size() > *command.max_bytes) {
            failure = FetchFailure{stage, BrindleError::network(response_too_large(command.url, *command.max_bytes))};
            break;
          }
          reply.body += frame->payload;
          break;
        case FrameTag::Done:
          if (command.mode == FetchMode::SandboxProbe) {
            reply.body = std::move(frame->payload);
          } else if (!frame->payload.empty()) {
            reply.written = whole_number<std::uint64_t>(frame->payload).value_or(0);
          }
          done = true;
          break;
        case FrameTag::Failed:
          failure = parse_failure(command, frame->payload);
          if (!failure) failure = helper_failed(command, stage, fmt::format("{} sent an unreadable outcome", kFetchProgram));
          break;
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  reader.close();
  if (cancelled) {
    // The cancellation stays with the task until reset: the helper's end is
    // awaited first, so that nothing it writes outlives the cancelled wait.
    // SIGTERM to the helper's group, SIGKILL when it outstays the grace, then
    // reaped. (Here, not in a coroutine of its own taking the guard by
    // reference: g++ 12 trapped in such a coroutine's frame.)
    co_await asio::this_coro::reset_cancellation_state();
    ::kill(-guard.pid(), SIGTERM);
    const auto ended = co_await exit_within(guard.pid(), kStopGrace);
    if (ended) {
      guard.release();
    } else {
      guard.kill_and_reap();
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (done || failure) {
    // Its outcome sent, the helper is on its way out.
    if (!co_await exit_within(guard.pid(), kExitGrace)) guard.kill_and_reap();
    guard.release();
    if (failure) co_return error::unexpected(std::move(*failure));
    co_return reply;
  }
  auto status = co_await exit_within(guard.pid(), kExitGrace);
  if (!status) guard.kill_and_reap();
  guard.release();
  std::string why = describe_end(status);
  if (reader.broken()) why = fmt::format("{} sent an unreadable report", kFetchProgram);
  log::warn(kLogTarget, "{} for '{}' ended without an outcome: {}", kFetchProgram, redact_url(command.url),
            why);
  co_return error::unexpected(helper_failed(command, stage, why));
}

}  // namespace brindle::utils
