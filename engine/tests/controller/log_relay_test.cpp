// The log relay program on real pipes and files: the rotation of a large
// output, why a relay could not start, and a full file system that ends one
// stream's side while the other goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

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

TEST(LogRelay, RotatesLargeOutputWithTheByteExactCut) {
  testing::TempDir tmp;
  auto program = find_log_relay();
  ASSERT_TRUE(program) << program.error();
  const fs::path log = tmp / "stdout.log";
  auto relay = start_log_relay(*program, {log, tmp / "stderr.log", {10485760, 5}});
  ASSERT_TRUE(relay) << relay.error();
  utils::os::ChildGuard guard(relay->pid, true);

  // 25,000,000 bytes in numbered 100-byte lines: the cuts fall inside lines.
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
  EXPECT_EQ(fs::file_size(copy2), 10485760u);
  EXPECT_EQ(fs::file_size(copy1), 10485760u);
  EXPECT_EQ(fs::file_size(log), 25'000'000u - 2 * 10485760u);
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
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).ends_with('\n'); }, std::chrono::seconds(60)));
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

class LogRelayControllerTest : public ::testing::Test, protected test::ControllerFixture {
 protected:
  void SetUp() override { open(); }
};

// A stdout.log on a file system that fills up: the warning, the end of the
// stdout side (the service's next write there fails), and stderr still logged.
TEST_F(LogRelayControllerTest, FullFileSystemEndsThatStreamOnly) {
  BRINDLE_RUN_IN_NAMESPACES();
  const fs::path dir = tmp / "data" / "services" / "filler";
  const fs::path outside = tmp / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  // The namespace run has a mount namespace of its own: the mount is gone with it.
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
  fs::create_symlink(outside / "stderr.log", dir / "stderr.log");

  testing::LogCapture capture;
  auto s = test::binary_service(
      "filler", serve_script("/filler.tar.gz",
                             "#!/bin/sh\nsleep 0.5\n"
                             "yes 0123456789012345678901234567890123456789 | head -n 10000\n"
                             "echo \"stdout after: $?\" >&2\n"
                             "while :; do echo still >&2; sleep 0.1; done\n"));
  auto started = start_until_up(s);
  ASSERT_TRUE(started) << started.error().to_string();
  const pid_t pid = static_cast<pid_t>(*started->status.pid);

  const std::string warning = "Failed to write to stdout log: No space left on device";
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : capture.events()) {
      if (e.level == log::Level::Warn && e.target == kControllerTarget && e.message.starts_with(warning)) return true;
    }
    return false;
  })) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
  const fs::path err_log = outside / "stderr.log";
  EXPECT_TRUE(eventually([&] { return testing::read_file(err_log).find("still\nstill\n") != std::string::npos; }))
      << testing::read_file(err_log);
  // head died of SIGPIPE: nobody reads the service's stdout any more.
  EXPECT_TRUE(testing::read_file(err_log).starts_with("stdout after: 141\n")) << testing::read_file(err_log);
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace brindle::reconciler
