/*
 * Starts real children and inspects them from outside: their descriptors, streams, environment,
 * directory, process group and signal state as /proc shows them, or their output and exit status.
 * The fixture starts each child, keeps a guard for it until the test ends and holds the pipes of
 * the latest one. Tests that change this process's own descriptors, directory or signal state put
 * them back, since later tests run in the same process. Further cases cover failed spawns, program
 * lookup, reaping and the group kill when a guard is dropped.
 */
#include "utils/os/spawn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <map>

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"

namespace brindle::os_test {
namespace {

// Lives long enough to be examined through /proc and needs no cooperation; the guard kills it long
// before the 60 seconds are over.
os::SpawnOptions sleeper() {
  os::SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  return options;
}

// Spawns, and keeps the child until the test ends.
class SpawnTest : public ::testing::Test {
 protected:
  // Gives -1 when the spawn fails, so callers must check the pid before they use it: in kill() or
  // waitpid(), -1 means far more than one process.
  pid_t start(const os::SpawnOptions& options) {
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return -1;
    // The guard has to know whether the child leads a group, since killing by group is only right
    // for a leader.
    guards_.emplace_back(child->pid, options.own_process_group);
    last_ = std::move(*child);
    return last_.pid;
  }

  // Waits through the guard rather than with a bare waitpid, so the guard knows that its child has
  // been reaped. An unknown pid is recorded as a failure and gives a default status.
  os::ExitStatus finish(pid_t pid) {
    for (auto& g : guards_) {
      if (g.pid() == pid) {
        auto status = g.wait();
        EXPECT_TRUE(status);
        return status ? *status : os::ExitStatus{};
      }
    }
    ADD_FAILURE() << "no child " << pid;
    return {};
  }

  // Runs to the end with standard output in a pipe; what it printed.
  std::string output_of(os::SpawnOptions options) {
    // The options are taken by value, so this change does not reach the caller's copy.
    options.stdout_to = os::Output::pipe();
    pid_t pid = start(options);
    if (pid < 0) return {};
    // Read to the end before waiting: a child that prints more than the pipe can hold would block
    // on its write, and waiting first would then never return.
    auto out = read_all(last_.stdout_pipe.get());
    finish(pid);
    return out;
  }

  // Replaced by each start, so its pipe ends belong to the latest child only.
  os::SpawnedChild last_;
  std::vector<os::ChildGuard> guards_;
  TempDir dir_;
};

TEST_F(SpawnTest, ChildStartsWithOnlyStandardDescriptors) {
  // Descriptors the engine holds without close-on-exec: a file and a socket.
  os::UniqueFd file(::open("/dev/zero", O_RDONLY));
  os::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  // Proves that both opens worked and that the numbers lie outside the expected set 0, 1, 2, so a
  // leak would be visible.
  ASSERT_GE(file.get(), 3);
  ASSERT_GE(sock.get(), 3);

  auto options = sleeper();
  // A pipe and a log file make the spawn itself open further descriptors, which must not remain in
  // the child either.
  options.stdout_to = os::Output::pipe();
  options.stderr_to = os::Output::append_to(dir_.path() / "err.log");
  pid_t pid = start(options);
  ASSERT_GT(pid, 0);
  // The loader may hold a library open for a moment after exec.
  EXPECT_TRUE(wait_until([&] { return open_fds(pid) == std::set<int>{0, 1, 2}; }))
      << "child fds: " << ::testing::PrintToString(open_fds(pid));
}

TEST_F(SpawnTest, StandardStreamTargets) {
  // A copy under another number: the child's stream must lead to the same target although the
  // source is not descriptor 1.
  os::UniqueFd our_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  struct Case {
    const char* name;
    os::Output output;
    std::string expected;  // link target of the child's descriptor; "pipe" for any pipe
  };
  const Case cases[] = {
      {"null", os::Output::null(), "/dev/null"},
      {"file", os::Output::append_to(dir_.path() / "out.log"), (dir_.path() / "out.log").string()},
      {"pipe", os::Output::pipe(), "pipe"},
      {"inherit", os::Output::inherit(), fd_target(getpid(), STDOUT_FILENO)},
      {"descriptor", os::Output::descriptor(our_out.get()), fd_target(getpid(), STDOUT_FILENO)},
  };
  for (const auto& c : cases) {
    auto options = sleeper();
    options.stdout_to = c.output;
    options.stderr_to = c.output;
    pid_t pid = start(options);
    ASSERT_GT(pid, 0) << c.name;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      auto target = fd_target(pid, fd);
      if (c.expected == "pipe") {
        // A search limited to position 0 is a prefix test; the number after the bracket differs
        // from pipe to pipe.
        EXPECT_EQ(target.rfind("pipe:[", 0), 0u) << c.name << " fd " << fd << ": " << target;
      } else {
        EXPECT_EQ(target, c.expected) << c.name << " fd " << fd;
      }
    }
    // Each stream has a pipe of its own.
    if (c.expected == "pipe") {
      // The link text carries the pipe's inode, so equal texts would mean one shared pipe.
      EXPECT_NE(fd_target(pid, STDOUT_FILENO), fd_target(pid, STDERR_FILENO));
    }
  }
}

TEST_F(SpawnTest, StandardInputNullOrInherited) {
  pid_t null_pid = start(sleeper());
  ASSERT_GT(null_pid, 0);
  EXPECT_EQ(fd_target(null_pid, STDIN_FILENO), "/dev/null");

  // This process's own stdin may be /dev/null too; a pipe tells them apart.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  os::UniqueFd read_end(ends[0]);
  os::UniqueFd write_end(ends[1]);
  // Kept above the standard numbers and closed on exec, so that the real stdin can be put back and
  // the child does not receive the copy.
  os::UniqueFd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(::dup2(read_end.get(), STDIN_FILENO), STDIN_FILENO);
  auto options = sleeper();
  options.stdin_from = os::Input::Inherit;
  pid_t inherit_pid = start(options);
  // Must be read while stdin is still the pipe; after the restore it would name the original
  // target.
  std::string ours = fd_target(getpid(), STDIN_FILENO);
  ::dup2(saved.get(), STDIN_FILENO);
  // Checked only after the restore, because a failed ASSERT leaves the test at once and would
  // leave stdin on the pipe.
  ASSERT_GT(inherit_pid, 0);
  EXPECT_EQ(fd_target(inherit_pid, STDIN_FILENO), ours);
}

// Passed descriptors land at 3, 4, ... in order, also when their own numbers
// are those targets crosswise (a dup2 must not overwrite a later source).
TEST_F(SpawnTest, PassedDescriptorsLandAtThreeAndUp) {
  // If the number is not open, the copy fails, the holder is empty and the restore below skips it.
  os::UniqueFd saved3(::fcntl(3, F_DUPFD_CLOEXEC, 10));
  os::UniqueFd saved4(::fcntl(4, F_DUPFD_CLOEXEC, 10));
  ::close(3);
  ::close(4);
  // Opened above the two numbers, then copied onto them crosswise.
  auto open_high = [&](const char* name) {
    // The first descriptor may well get number 3 or 4, just freed. The copy starts at 10, and the
    // low one closes on return.
    os::UniqueFd fd(::open((dir_.path() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return os::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
  };
  os::UniqueFd a = open_high("a");
  os::UniqueFd b = open_high("b");
  ASSERT_EQ(::dup3(a.get(), 4, O_CLOEXEC), 4);
  ASSERT_EQ(::dup3(b.get(), 3, O_CLOEXEC), 3);

  auto options = sleeper();
  // The crosswise case: source 4 (file a) goes to 3 and source 3 (file b) goes to 4. Plain dup2
  // calls in order would put a on 3 and then copy that same a to 4, losing b.
  options.pass_fds = {4, 3};
  pid_t pid = start(options);

  for (int fd : {3, 4}) {
    ::close(fd);
  }
  // Put back before the assertions, so that a failure does not leave this process without its
  // descriptors.
  if (saved3) ::dup3(saved3.get(), 3, 0);
  if (saved4) ::dup3(saved4.get(), 4, 0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return open_fds(pid) == std::set<int>{0, 1, 2, 3, 4}; }))
      << "child fds: " << ::testing::PrintToString(open_fds(pid));
  EXPECT_EQ(fd_target(pid, 3), (dir_.path() / "a").string());
  EXPECT_EQ(fd_target(pid, 4), (dir_.path() / "b").string());
}

TEST_F(SpawnTest, AppendFileKeepsEarlierContent) {
  auto log = dir_.path() / "stdout.log";
  write_file(log, "earlier\n");
  os::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "echo out; echo err >&2"};
  options.stdout_to = os::Output::append_to(log);
  options.stderr_to = os::Output::append_to(dir_.path() / "stderr.log");
  pid_t pid = start(options);
  ASSERT_GT(pid, 0);
  // The three parts are whether a signal ended the child, its exit code and the signal number.
  // Waiting here also makes sure that both logs are complete before they are read.
  EXPECT_EQ(finish(pid), (os::ExitStatus{false, 0, 0}));
  EXPECT_EQ(read_text(log), "earlier\nout\n");
  EXPECT_EQ(read_text(dir_.path() / "stderr.log"), "err\n");
}

TEST_F(SpawnTest, PipeReachesEndOfStreamWhenChildExits) {
  // Would block for ever if the parent kept a write end open.
  os::SpawnOptions options;
  options.program = "printf";
  // The doubled backslashes pass the escapes on as text for printf to turn into a carriage return
  // and a newline, and both must come through the pipe unchanged.
  options.args = {"a\\r\\nb"};
  EXPECT_EQ(output_of(options), "a\r\nb");
}

TEST_F(SpawnTest, Environment) {
  // Set in this process only: the inheriting modes must hand it on, and the exact mode must leave
  // it out.
  ASSERT_EQ(::setenv("BRINDLE_SPAWN_INHERITED", "yes", 1), 0);
  struct Case {
    const char* name;
    os::EnvMode mode;
    std::vector<std::pair<std::string, std::string>> env;
    std::map<std::string, std::string> expected;  // "" value: must be absent
    bool exact;
  };
  const Case cases[] = {
      {"override wins over inherited PATH",
       os::EnvMode::InheritWithOverrides,
       {{"PATH", "/service/bin"}, {"SERVICE_VAR", "1"}},
       {{"PATH", "/service/bin"}, {"SERVICE_VAR", "1"}, {"BRINDLE_SPAWN_INHERITED", "yes"}},
       false},
      {"last of two values wins",
       os::EnvMode::InheritWithOverrides,
       {{"TWICE", "first"}, {"TWICE", "second"}},
       {{"TWICE", "second"}},
       false},
      {"value with = and blanks", os::EnvMode::InheritWithOverrides, {{"V", "a=b c"}}, {{"V", "a=b c"}}, false},
      {"exact", os::EnvMode::Exact, {{"ONLY", "1"}}, {{"ONLY", "1"}}, true},
  };
  for (const auto& c : cases) {
    os::SpawnOptions options;
    // An absolute path, because one case replaces PATH with a directory that does not hold env.
    options.program = "/usr/bin/env";
    options.env_mode = c.mode;
    options.env = c.env;
    std::map<std::string, std::string> seen;
    std::istringstream lines(output_of(options));
    for (std::string line; std::getline(lines, line);) {
      // Cut at the first equals sign: "V=a=b c" gives the name V and the value "a=b c".
      auto eq = line.find('=');
      seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Looking up a missing name yields an empty string, so an absent variable fails against any
    // expected value that is not empty.
    for (const auto& [name, value] : c.expected) EXPECT_EQ(seen[name], value) << c.name << ": " << name;
    if (c.exact) {
      // Comparing the whole map also catches variables that nobody asked for, such as the
      // inherited marker.
      EXPECT_EQ(seen, c.expected) << c.name;
    }
  }
  ::unsetenv("BRINDLE_SPAWN_INHERITED");
}

TEST_F(SpawnTest, WorkingDirectory) {
  auto options = sleeper();
  options.working_dir = dir_.path();
  pid_t pid = start(options);
  ASSERT_GT(pid, 0);
  // The kernel's own link for the child's directory, so no output from the child is needed.
  EXPECT_EQ(link_target(proc_path(pid, "cwd")), dir_.path().string());
}

// The executable's path is relative to the engine's directory; resolving it
// after the child's chdir would miss it.
TEST_F(SpawnTest, RelativeProgramIsTakenFromEngineDirectory) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::filesystem::create_directories(dir_.path() / "work");
  // The script needs the execute permission to be started by name. Its output shows both halves:
  // it was found from here, and it ran in the work directory.
  write_file(dir_.path() / "bin" / "tool", "#!/bin/sh\npwd\n", std::filesystem::perms::owner_all);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  os::SpawnOptions options;
  options.program = "bin/tool";
  options.working_dir = dir_.path() / "work";
  auto out = output_of(options);
  // The current directory belongs to the whole process, so it is restored before the check. The
  // child has ended by then.
  std::filesystem::current_path(previous);
  EXPECT_EQ(out, (dir_.path() / "work").string() + "\n");
}

TEST_F(SpawnTest, ProcessGroupOfItsOwnOrOurs) {
  auto options = sleeper();
  options.own_process_group = true;
  pid_t leader = start(options);
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(stat_of(leader));
  // A group leader's group number is its own pid.
  EXPECT_EQ(stat_of(leader)->pgrp, leader);

  pid_t member = start(sleeper());
  ASSERT_GT(member, 0);
  ASSERT_TRUE(stat_of(member));
  EXPECT_EQ(stat_of(member)->pgrp, getpgrp());
}

// Restores this process's SIGPIPE disposition and signal mask.
class SignalStateGuard {
 public:
  // Sets up what a program would inherit across exec unless the spawn resets it: an ignored
  // SIGPIPE and two blocked signals.
  SignalStateGuard() {
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~SignalStateGuard() {
    ::signal(SIGPIPE, old_pipe_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

TEST_F(SpawnTest, SignalMaskAndDispositionsStartAtDefault) {
  SignalStateGuard engine_like;
  pid_t pid = start(sleeper());
  ASSERT_GT(pid, 0);
  // Both fields are hexadecimal masks with one bit per signal. On x86, an inherited block of
  // SIGUSR1 (10) and SIGTERM (15) would read 4200 at the end, and an ignored SIGPIPE (13) 1000.
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
}

// A child writing into a pipe whose reader is gone must die of SIGPIPE, even
// though the engine ignores it: a shell that inherits an ignored SIGPIPE may
// not undo that, and would see EPIPE instead.
TEST_F(SpawnTest, ChildDiesOfSigpipeWhenReaderCloses) {
  SignalStateGuard engine_like;
  os::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "while echo x; do :; done"};
  options.stdout_to = os::Output::pipe();
  pid_t pid = start(options);
  ASSERT_GT(pid, 0);
  // Closes the read end held here. The loop has no end of its own, and with SIGPIPE ignored, echo
  // would fail and the shell would exit normally instead of by signal.
  last_.stdout_pipe.reset();
  EXPECT_EQ(finish(pid), (os::ExitStatus{true, 0, SIGPIPE}));
}

TEST_F(SpawnTest, FailuresComeBackWithErrnoAndLeaveNoChild) {
  write_file(dir_.path() / "not-executable", "#!/bin/sh\n");
  std::filesystem::create_directories(dir_.path() / "tool");
  // Each case starts from options that would work and spoils one thing, so the error can have no
  // other cause.
  auto with = [](auto change) {
    auto o = sleeper();
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    os::SpawnOptions options;
    int expected_errno;
  };
  const Case cases[] = {
      {"missing program", with([](auto& o) { o.program = "/nonexistent/program"; }), ENOENT},
      {"not on search path", with([](auto& o) { o.program = "brindle-no-such-program"; }), ENOENT},
      {"not executable", with([&](auto& o) { o.program = dir_.path() / "not-executable"; }), EACCES},
      {"a directory", with([&](auto& o) { o.program = dir_.path() / "tool"; }), EACCES},
      {"missing working directory", with([&](auto& o) { o.working_dir = dir_.path() / "missing"; }), ENOENT},
      {"log in missing directory",
       with([&](auto& o) { o.stdout_to = os::Output::append_to(dir_.path() / "missing" / "out.log"); }), ENOENT},
      {"variable name with =", with([](auto& o) { o.env = {{"A=B", "1"}}; }), EINVAL},
      {"argument with NUL", with([](auto& o) { o.args = {std::string("a\0b", 3)}; }), EINVAL},
  };
  for (const auto& c : cases) {
    // Spawned directly, because the fixture's start would record the expected failure as a test
    // failure.
    auto child = os::spawn(c.options);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().code.value(), c.expected_errno) << c.name << ": " << child.error().to_string();
  }
  // Asks for any child at all: 0 would mean one still running, a positive number one that had
  // exited unreaped. Only -1 with ECHILD says there is none.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed spawn left a child";
  EXPECT_EQ(errno, ECHILD);
}

TEST(FindProgramTest, FirstExecutableRegularFileOnSearchPath) {
  TempDir a;
  TempDir b;
  std::filesystem::create_directories(a.path() / "tool");        // a directory: skipped
  write_file(a.path() / "script", "#!/bin/sh\n");                 // not executable: skipped
  write_file(b.path() / "tool", "#!/bin/sh\n", std::filesystem::perms::owner_all);
  write_file(b.path() / "script", "#!/bin/sh\n", std::filesystem::perms::owner_all);
  // The first directory does not exist and the second holds only unusable entries of both names,
  // so the search must pass over each and go on to the third.
  std::string search = "/nonexistent:" + a.path().string() + ":" + b.path().string();
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"tool", b.path() / "tool"},
      {"script", b.path() / "script"},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::find_program(c.name, search), c.expected) << c.name;
}

TEST_F(SpawnTest, ReapReportsExitCodeOrSignal) {
  os::SpawnOptions exits;
  exits.program = "sh";
  exits.args = {"-c", "exit 3"};
  pid_t exiting = start(exits);
  ASSERT_GT(exiting, 0);
  auto status = finish(exiting);
  EXPECT_EQ(status, (os::ExitStatus{false, 3, 0}));
  // For a child killed by a signal the code field is 0, which looks like success; this accessor
  // gives -1 there, as checked below.
  EXPECT_EQ(status.code_or_minus_one(), 3);

  pid_t killed = start(sleeper());
  ASSERT_GT(killed, 0);
  auto running = os::try_reap(killed);
  ASSERT_TRUE(running);
  // A child still running is no error: the call succeeds without blocking and holds no status.
  EXPECT_EQ(*running, std::nullopt);
  ::kill(killed, SIGKILL);
  status = finish(killed);
  EXPECT_EQ(status, (os::ExitStatus{true, 0, SIGKILL}));
  EXPECT_EQ(status.code_or_minus_one(), -1);

  // PID 1 exists but is not a child of this process, so the answer is an error rather than an
  // empty status.
  auto not_ours = os::try_reap(1);
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().code.value(), ECHILD);
}

TEST(ChildGuardTest, DropKillsTheWholeGroup) {
  ReapOrphans orphans;
  auto child = spawn_shell_group("sleep 60 & wait");
  ASSERT_TRUE(child) << child.error().to_string();
  // Declared outside the block, since it is needed after the guard is gone.
  pid_t grandchild = 0;
  {
    // The end of this block is the action under test: the guard is dropped without a wait, with
    // shell and sleeper both running.
    os::ChildGuard guard(child->pid, true);
    os::LinuxProcessTable table;
    ASSERT_TRUE(wait_until([&] {
      auto snapshot = table.snapshot();
      if (snapshot && !snapshot->children_of(child->pid).empty()) grandchild = snapshot->children_of(child->pid)[0];
      return grandchild != 0;
    }));
  }
  EXPECT_EQ(os::try_reap(child->pid).error().code.value(), ECHILD) << "the guard reaps its child";
  // The guard reaps only the shell. The orphaned sleeper is collected here, and its SIGKILL shows
  // that the kill went to the group and not to the shell alone.
  auto orphan = os::reap(grandchild);
  ASSERT_TRUE(orphan) << orphan.error().to_string();
  EXPECT_EQ(orphan->signal, SIGKILL);
}

}  // namespace
}  // namespace brindle::os_test
