// The log relay program on real pipes and files: the rotation of a large
// output at line ends, why a relay could not start, and a full file system
// that drops lines, and says how many, without ending the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "controller/controller_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "reconciler/controller/log_relay.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/log/log_relay_command.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using utils::os::UniqueFd;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Files rotated at exactly 10,485,760 bytes, so that the line there began in
// one file and ended in the next.
TEST(LogRelay, RotatesLargeOutputAtLineEnds) {
  testing::TempDir tmp;
  auto program = find_log_relay();
  ASSERT_TRUE(program) << program.error();
  const fs::path log = tmp / "stdout.log";
  auto relay = start_log_relay(*program, {log, tmp / "stderr.log", {10485760, 5}});
  ASSERT_TRUE(relay) << relay.error();
  utils::os::ChildGuard guard(relay->pid, true);

  // 25,000,000 bytes in numbered 100-byte lines: a file takes 104,857 of them.
  std::string all;
  all.reserve(25'000'000);
  for (int i = 0; i < 250'000; ++i) all += fmt::format("{:08d} {}\n", i, std::string(90, 'x'));
  ASSERT_TRUE(write_all(relay->stdout_pipe.get(), all));
  relay->stdout_pipe.reset();
  relay->stderr_pipe.reset();
  auto status = guard.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (utils::os::ExitStatus{false, 0, 0}));

  const fs::path copy1 = utils::RotatingLogWriter::rotated_path(log, 1);
  const fs::path copy2 = utils::RotatingLogWriter::rotated_path(log, 2);
  EXPECT_EQ(fs::file_size(copy2), 10485700u);
  EXPECT_EQ(fs::file_size(copy1), 10485700u);
  EXPECT_EQ(fs::file_size(log), 25'000'000u - 2 * 10485700u);
  EXPECT_TRUE(testing::read_file(copy2).ends_with('\n'));
  EXPECT_TRUE(testing::read_file(copy1).ends_with('\n'));
  EXPECT_FALSE(fs::exists(utils::RotatingLogWriter::rotated_path(log, 3)));
  EXPECT_TRUE(testing::read_file(copy2) + testing::read_file(copy1) + testing::read_file(log) == all);
  EXPECT_EQ(testing::read_file(tmp / "stderr.log"), "");
}

// The relay's peak resident memory, in kB, from /proc.
long peak_rss_kb(pid_t pid) {
  std::istringstream status(testing::read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A progress bar's shape: output that never ends a line. The relay used to
// hold all of it in memory, and the log stayed empty.
TEST(LogRelay, OutputWithoutNewlineIsWrittenOutInsteadOfHeldInMemory) {
  testing::TempDir tmp;
  auto program = find_log_relay();
  ASSERT_TRUE(program) << program.error();
  const fs::path log = tmp / "stdout.log";
  const utils::RotationLimits limits{10485760, 5};
  auto relay = start_log_relay(*program, {log, tmp / "stderr.log", limits});
  ASSERT_TRUE(relay) << relay.error();
  utils::os::ChildGuard guard(relay->pid, true);

  // 90,000,000 bytes of counters, more than the files keep, then one "\n".
  std::string printed;
  printed.reserve(90'000'001);
  for (int i = 0; i < 10'000'000; ++i) fmt::format_to(std::back_inserter(printed), "{:09d}", i);
  ASSERT_TRUE(write_all(relay->stdout_pipe.get(), printed));
  ASSERT_TRUE(write_all(relay->stdout_pipe.get(), "\n"));
  printed += '\n';
  // The last byte printed is in the file: everything before it went through.
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).ends_with('\n'); }));
  const long peak_kb = peak_rss_kb(relay->pid);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 16 * 1024);

  relay->stdout_pipe.reset();
  relay->stderr_pipe.reset();
  auto status = guard.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (utils::os::ExitStatus{false, 0, 0}));
  // Oldest copy first: together they are the end of what was printed, no
  // byte added.
  std::string kept;
  for (std::size_t n = limits.max_files; n >= 1; --n) {
    const fs::path copy = utils::RotatingLogWriter::rotated_path(log, n);
    EXPECT_EQ(fs::file_size(copy), limits.max_file_size) << copy;
    kept += testing::read_file(copy);
  }
  kept += testing::read_file(log);
  EXPECT_EQ(kept.size(), printed.size() - (printed.size() / limits.max_file_size - limits.max_files) * limits.max_file_size);
  EXPECT_TRUE(std::string_view(printed).ends_with(kept));
}

TEST(LogRelay, StartFailuresSayWhy) {
  struct Case {
    std::string name;
    fs::path program;
    std::string says;
  };
  testing::TempDir tmp;
  for (const Case& c : std::vector<Case>{
           {"missing program", tmp / "nowhere" / "brindle-log-relay", "No such file or directory"},
           {"ends before the logs are open", "/bin/false", "ended before opening the log files (exited with status 1)"},
       }) {
    SCOPED_TRACE(c.name);
    auto relay = start_log_relay(c.program, {tmp / "stdout.log", tmp / "stderr.log", {}});
    ASSERT_FALSE(relay);
    EXPECT_NE(relay.error().find(c.says), std::string::npos) << relay.error();
    EXPECT_NE(relay.error().find(c.program.string()), std::string::npos) << relay.error();
  }
}

// What one stream's relay wrote into its log, line by line: each of
// `printed` lines ("line <n>") in order, except where a notice says how many
// are missing; the line cut short by the failed write stands alone.
struct LoggedLines {
  int kept = 0;
  std::uint64_t dropped = 0;
  int notices = 0;
  int torn = 0;
  std::string fault;  // the first line that breaks the order, if any
};

LoggedLines read_numbered_log(const std::string& text) {
  LoggedLines out;
  std::istringstream in(text);
  int expected = 0;
  std::string torn;
  for (std::string line; std::getline(in, line);) {
    const std::string_view notice_head = "[brindle-log-relay] ";
    if (line.starts_with(notice_head)) {
      const auto count = std::stoull(line.substr(notice_head.size()));
      EXPECT_EQ(line, fmt::format(utils::kDroppedLinesNotice, count, "No space left on device (os error 28)"));
      out.dropped += count;
      ++out.notices;
      expected += static_cast<int>(count);
      torn.clear();
      continue;
    }
    if (!torn.empty() && out.fault.empty()) out.fault = "a torn line without its notice: " + torn;
    if (line == fmt::format("line {}", expected)) {
      ++out.kept;
      ++expected;
    } else if (fmt::format("line {}", expected).starts_with(line)) {
      torn = line;
      ++out.torn;
    } else if (out.fault.empty()) {
      out.fault = fmt::format("expected line {}, found '{}'", expected, line);
    }
  }
  return out;
}

// A relay whose stdout log is on a 1 MiB file system of its own (the
// namespace run's mount namespace takes the mount away with it), and a
// service that prints numbered lines into it. Far larger than a pipe: once
// the filler goes, what the relay still has to read (up to a pipe's worth on
// a loaded machine) must fit, or the disk fills again and the last lines are
// lost for a second time.
struct RelayOnASmallDisk {
  testing::TempDir tmp;
  fs::path disk = tmp / "disk";
  fs::path log = disk / "stdout.log";
  std::optional<StartedLogRelay> relay;
  utils::os::ChildGuard guard;
  int printed = 0;

  void start() {
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    auto program = find_log_relay();
    ASSERT_TRUE(program) << program.error();
    auto started = start_log_relay(*program, {log, tmp / "stderr.log", {10485760, 5}});
    ASSERT_TRUE(started) << started.error();
    relay.emplace(std::move(*started));
    guard = utils::os::ChildGuard(relay->pid, true);
  }
  // `lines` more numbered lines, on from the last.
  auto print(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += fmt::format("line {}\n", printed++);
    return write_all(relay->stdout_pipe.get(), text);
  }
  // A hundred lines in the log, then a disk with no room left.
  void fill_after_first_lines() {
    ASSERT_TRUE(print(100));
    ASSERT_TRUE(eventually([&] { return testing::read_file(log).ends_with("line 99\n"); }));
    testing::fill_file_system(disk / "filler");
  }
  void free_disk() { fs::remove(disk / "filler"); }
  // The service's end: its pipes close, and the relay exits 0 all the same.
  void end() {
    relay->stdout_pipe.reset();
    relay->stderr_pipe.reset();
    auto status = guard.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (utils::os::ExitStatus{false, 0, 0}));
  }
};

// When the log's file system filled up, the relay closed the stream: the
// service died of EPIPE at its next write, and the line being written was
// left unterminated, to be glued to the next run's first line.
TEST(LogRelay, FullDiskNeitherKillsThePrinterNorLosesLinesUnsaid) {
  BRINDLE_RUN_IN_NAMESPACES();
  // A relay that stops reading shows as a failed write here, not as a death.
  ::signal(SIGPIPE, SIG_IGN);
  RelayOnASmallDisk small;
  ASSERT_NO_FATAL_FAILURE(small.start());
  ASSERT_NO_FATAL_FAILURE(small.fill_after_first_lines());
  // More than a pipe holds: every write of the service's goes through, so
  // the relay still reads while it cannot write.
  ASSERT_TRUE(small.print(20000));
  ASSERT_TRUE(small.print(20000));
  std::string warning(256, '\0');
  ssize_t n = ::read(small.relay->diagnostics.get(), warning.data(), warning.size());
  ASSERT_GT(n, 0);
  warning.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(warning, "Failed to write to stdout log: No space left on device (os error 28)\n");
  small.free_disk();
  ASSERT_TRUE(small.print(100));
  ASSERT_NO_FATAL_FAILURE(small.end());

  const int printed = small.printed;
  const std::string text = testing::read_file(small.log);
  const LoggedLines lines = read_numbered_log(text);
  EXPECT_EQ(lines.fault, "");
  EXPECT_EQ(lines.notices, 1);
  EXPECT_LE(lines.torn, 1);
  EXPECT_GT(lines.dropped, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(lines.kept) + lines.dropped, static_cast<std::uint64_t>(printed));
  EXPECT_TRUE(text.ends_with(fmt::format("line {}\n", printed - 1)));
}

// A relay whose service ended while its disk was full exited without its
// notice: a program that printed 161 lines and crashed left a log that ended
// at a cut line 84, and nothing said that the rest was lost.
TEST(LogRelay, DroppedLinesAreSaidWhenTheServiceEndsMeanwhile) {
  BRINDLE_RUN_IN_NAMESPACES();
  ::signal(SIGPIPE, SIG_IGN);
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    std::string name;
    bool freed_before_the_end;
  };
  for (const Case& c : {Case{"the disk freed before the end: in the log", true},
                        Case{"the disk still full at the end: to the engine", false}}) {
    SCOPED_TRACE(c.name);
    RelayOnASmallDisk small;
    ASSERT_NO_FATAL_FAILURE(small.start());
    ASSERT_NO_FATAL_FAILURE(small.fill_after_first_lines());
    // The service's last lines, then its end.
    ASSERT_TRUE(small.print(20000));
    if (c.freed_before_the_end) small.free_disk();
    ASSERT_NO_FATAL_FAILURE(small.end());
    std::string reports;
    std::array<char, 512> buf;
    for (ssize_t n; (n = ::read(small.relay->diagnostics.get(), buf.data(), buf.size())) > 0;) reports.append(buf.data(), n);

    const int printed = small.printed;
    const std::string text = testing::read_file(small.log);
    const LoggedLines lines = read_numbered_log(text);
    EXPECT_EQ(lines.fault, "");
    const std::string warned = "Failed to write to stdout log: " + full + "\n";
    if (c.freed_before_the_end) {
      EXPECT_EQ(reports, warned);
      EXPECT_EQ(lines.notices, 1);
      EXPECT_EQ(static_cast<std::uint64_t>(lines.kept) + lines.dropped, static_cast<std::uint64_t>(printed));
      // The notice before the lines still in the pipe, or last of all.
      EXPECT_TRUE(text.ends_with(fmt::format(utils::kDroppedLinesNotice, lines.dropped, full) + "\n") ||
                  text.ends_with(fmt::format("line {}\n", printed - 1)));
    } else {
      EXPECT_EQ(lines.notices, 0);
      ASSERT_TRUE(reports.starts_with(warned)) << reports;
      const std::string_view said = std::string_view(reports).substr(warned.size());
      ASSERT_TRUE(said.ends_with('\n')) << reports;
      auto unwritten = utils::parse_unwritten_notice(said.substr(0, said.size() - 1));
      ASSERT_TRUE(unwritten) << reports;
      EXPECT_EQ(unwritten->stream, "stdout");
      const auto dropped = static_cast<std::uint64_t>(printed - lines.kept);
      EXPECT_EQ(unwritten->notice, fmt::format(utils::kDroppedLinesNotice, dropped, full));
    }
  }
}

}  // namespace
}  // namespace brindle::reconciler
