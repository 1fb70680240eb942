// The systemd unit of the daemon's service: what install writes and tells
// systemctl, the program it names and the programs it refuses, and that
// systemd itself reads odd paths back to the file (systemd-analyze). Through
// the fake systemctl; nothing is started.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_systemd.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "service_installer/probes.hpp"
#include "service_installer/operations.hpp"
#include "service_installer/program_path.hpp"
#include "service_installer/systemd.hpp"
#include "support/block_on.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"
#include "utils/os/spawn.hpp"
#include "utils/text/text.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using brindle::testing::read_file;
using brindle::testing::TempDir;
using testing::FakeSystemd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Follows a program path from unit_program_path, which settles the name or refuses it, through
// render_systemd_unit to the unit file and the systemctl calls that go with it. FakeSystemd
// supplies the unit's place, the detector and the record of calls, so order and number of calls
// can be checked exactly. Refusals are tested on the path alone and once through a whole install,
// to show that they come before any write. The last test hands rendered units to the real
// systemd-analyze. Temporary directories are made canonical where paths are compared, because the
// names come back resolved.
constexpr std::string_view kProgramPlaceholder = "@PROGRAM@";

// Puts the path in unescaped, so it suits only programs whose path needs no escaping in a unit.
// The path must not contain the placeholder either: the search goes on from the start of the text
// just put in and would find it again.
std::string golden_unit(const fs::path& program) {
  std::string text = read_file(fs::path(BRINDLE_SERVICE_INSTALLER_TESTS_DIR) / "com.qdx.brindle.service.golden");
  for (auto at = text.find(kProgramPlaceholder); at != std::string::npos; at = text.find(kProgramPlaceholder, at)) {
    text.replace(at, kProgramPlaceholder.size(), program.native());
  }
  return text;
}

// A small program file: a copy of true(1).
fs::path make_program(const fs::path& path, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  // Set outright and not left to the copy: chmod is not narrowed by the umask, so a mode like 0775
  // comes out exactly as the refusal tests need it.
  fs::permissions(path, mode);
  return path;
}

// Builds the text from the same constants the installer uses. The test that calls it also spells
// the text out, so a changed constant doesn't go unnoticed.
std::string install_refusal(std::string_view why, const fs::path& path) {
  return std::string(kInstallFailed) + std::string(why) + utils::utf8_lossy(path.native());
}

// Each call has a Runtime of its own, which is gone again when the result is returned.
OperationResult install(const FakeSystemd& systemd, const fs::path& program) {
  runtime::Runtime rt;
  return brindle::testing::block_on(rt, install_daemon_service(program, systemd.detector()));
}

// An older unit is put there first, so the comparison with the golden text also shows that install
// replaces the file whole and doesn't add to it or keep it.
TEST(UnitFileTest, InstallWritesTheUnitOverAnyOldOneThenReloadsAndEnables) {
  FakeSystemd systemd;
  const fs::path program = make_program(systemd.root() / "app" / "brindled");
  brindle::testing::write_file(systemd.unit_file(), "[Unit]\nDescription=an older unit\n");

  const auto installed = install(systemd, program);
  ASSERT_TRUE(installed) << installed.error();
  // The expected path is the canonical one, as the unit names the program with its links resolved.
  EXPECT_EQ(read_file(systemd.unit_file()), golden_unit(fs::canonical(program)));
  struct stat st {};
  ASSERT_EQ(::stat(systemd.unit_file().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Exact and in order: systemd has to reread its units before it can enable this one. There is no
  // start among the calls, as install leaves that to the caller.
  EXPECT_THAT(systemd.calls(), ElementsAre("--user daemon-reload", "--user enable com.qdx.brindle.service"));
  // Nothing beside the unit: its temporary file was renamed into place.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(systemd.unit_file().parent_path())) left.push_back(entry.path());
  EXPECT_THAT(left, ElementsAre(systemd.unit_file()));
}

// The record runs on from the install, so its first two calls are the install's and the last two
// the uninstall's. The reload makes systemd forget a unit whose file is gone.
TEST(UnitFileTest, UninstallDisablesRemovesAndReloads) {
  FakeSystemd systemd;
  ASSERT_TRUE(install(systemd, make_program(systemd.root() / "app" / "brindled")));
  runtime::Runtime rt;
  const auto removed = brindle::testing::block_on(rt, uninstall_daemon_service(systemd.detector()));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(systemd.unit_file()));
  EXPECT_THAT(systemd.calls(), ElementsAre("--user daemon-reload", "--user enable com.qdx.brindle.service",
                                           "--user disable com.qdx.brindle.service", "--user daemon-reload"));
}

// A fail line gives the systemctl verb and the text the fake prints. "stop:  Unit failed.  " loses
// the spaces at both ends but keeps its full stop, and "stop:" prints nothing, so the message
// falls back to the exit status, 1.
TEST(UnitFileTest, SystemctlFailureIsItsStandardErrorTrimmedElseItsStatus) {
  struct Case {
    std::string fail;
    std::string operation;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stop:Unit failed", "stop", "Failed to stop service: Unit failed"},
      {"stop:  Unit failed.  ", "stop", "Failed to stop service: Unit failed."},
      {"stop:", "stop", "Failed to stop service: systemctl exited with status 1"},
      {"start:1:Unit failed", "start", "Failed to start service: Unit failed"},
      {"disable:Access denied", "uninstall", "Failed to uninstall service: Access denied"},
      {"enable:Access denied", "install", "Failed to install service: Access denied"},
  };
  for (const auto& c : cases) {
    FakeSystemd systemd;
    const fs::path program = make_program(systemd.root() / "app" / "brindled");
    // The other operations need a unit to work on. For install the failing call itself must write
    // it, or the last check would prove nothing about the rollback.
    if (c.operation != "install") {
      ASSERT_TRUE(install(systemd, program));
    }
    // Comes after the preparing install, so that only the operation under test meets the failure.
    systemd.fail(c.fail);
    runtime::Runtime rt;
    const auto detect = systemd.detector();
    OperationResult outcome;
    if (c.operation == "install") outcome = brindle::testing::block_on(rt, install_daemon_service(program, detect));
    if (c.operation == "uninstall") outcome = brindle::testing::block_on(rt, uninstall_daemon_service(detect));
    if (c.operation == "start") outcome = brindle::testing::block_on(rt, start_daemon_service(detect));
    if (c.operation == "stop") outcome = brindle::testing::block_on(rt, stop_daemon_service(detect));
    ASSERT_FALSE(outcome) << c.fail;
    EXPECT_EQ(outcome.error(), c.expected) << c.fail;
    // Nothing is rolled back: a unit written before a failed enable stays,
    // and a failed disable removes nothing.
    EXPECT_TRUE(fs::exists(systemd.unit_file())) << c.fail;
  }
}

// A slow systemctl (a manager busy at login) holds a thread of the blocking
// pool, not the runtime's one worker: other tasks go on meanwhile.
TEST(UnitFileTest, ManagerCallsLeaveTheRuntimesWorkersFree) {
  FakeSystemd systemd;
  // Two seconds against the 100 milliseconds slept below leave a wide margin. If the call held the
  // only worker, the sleeping task could go on only after the check had ended, and would then find
  // it finished.
  systemd.delay("show:2s");
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1});
  auto status = rt.spawn(check_service_status(systemd.detector()));
  // The handle comes in as a parameter, which the coroutine keeps in its own frame. A capture
  // would stay in the lambda object, which need not live as long as the task. The handle pointed
  // to must stay in place until this task is done, so it is joined only afterwards.
  auto meanwhile = [](const runtime::TaskHandle<TextResult<ServiceStatus>>* checking) -> runtime::Task<bool> {
    co_await runtime::sleep_for(std::chrono::milliseconds(100));
    co_return !checking->is_finished();
  };
  EXPECT_TRUE(brindle::testing::block_on(rt, meanwhile(&status)));
  const auto answered = brindle::testing::block_on(rt, std::move(status).join());
  // Two layers: the outer result says whether the task could be joined, the inner one whether the
  // check succeeded.
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answered) << answered->error();
  EXPECT_EQ(**answered, (ServiceStatus{false, false}));
}

// Checks which path goes into the unit. A link in the last place is followed to its file, but a
// daemon reached through current keeps that name, although its canonical path is
// root/versions/1.0.1/brindle. When current points to 1.0.2, a daemon in 1.0.1 keeps its own path,
// since naming it through current would run the other version.
TEST(UnitFileTest, NamesTheFileThePresenceTestFound) {
  struct Case {
    std::string name;
    std::vector<std::string> programs;  // made below the temporary directory
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::string candidate;
    std::string expected;
  };
  // In the row with R a link, app/R leads to deep/a/b, so R/../.. is deep and the program is the
  // one in deep/binaries. Shortening the text instead would give binaries/ at the top, where a
  // second program is put to catch just that.
  const std::vector<Case> cases = {
      {"a plain file", {"R/brindle"}, {}, "R/brindle", "R/brindle"},
      {"R/brindle a link to another file", {"pkg/brindled"}, {{"R/brindle", "../pkg/brindled"}}, "R/brindle",
       "pkg/brindled"},
      // Resolved as the kernel resolves it: R/.. is the parent of R's target,
      // not the directory that holds the link R.
      {"candidate 1 through R/../.. with R a link",
       {"deep/binaries/brindle-x86_64-unknown-linux-gnu", "binaries/brindle-x86_64-unknown-linux-gnu",
        "deep/a/b/brindle"},
       {{"app/R", "../deep/a/b"}},
       "app/R/../../binaries/brindle-x86_64-unknown-linux-gnu",
       "deep/binaries/brindle-x86_64-unknown-linux-gnu"},
      {"a daemon in versions/1.0.1 run through current",
       {"root/versions/1.0.1/brindle"},
       {{"root/current", "versions/1.0.1"}},
       "root/current/brindle",
       "root/current/brindle"},
      {"a daemon in an older version than current",
       {"root/versions/1.0.1/brindle", "root/versions/1.0.2/brindle"},
       {{"root/current", "versions/1.0.2"}},
       "root/versions/1.0.1/brindle",
       "root/versions/1.0.1/brindle"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const auto& program : c.programs) make_program(base / program);
    for (const auto& [link, target] : c.links) {
      fs::create_directories((base / link).parent_path());
      // The target is relative and so is read from the directory that holds the link, not from the
      // working directory.
      fs::create_symlink(target, base / link);
    }
    const auto named = unit_program_path(base / c.candidate);
    ASSERT_TRUE(named) << c.name << ": " << named.error();
    EXPECT_EQ(*named, base / c.expected) << c.name;
  }
}

// Whoever can write to the file, or replace it in its directory, decides what the service runs, so
// both are checked. A sticky directory passes although its group may write to it: there only the
// owner of an entry or of the directory, or root, may rename or remove it.
TEST(UnitFileTest, RefusesProgramsThatOthersCouldChangeOrThatAreNoProgram) {
  struct Case {
    std::string name;
    std::string program;       // below the temporary directory
    fs::perms mode;            // of the program; none: a directory instead
    std::string writable_dir;  // made 0775 (and sticky where named so)
    bool sticky = false;
    std::string_view why;      // empty: accepted
    std::string shown;         // the path in the text, below the directory
  };
  const std::vector<Case> cases = {
      {"a group-writable file", "app/brindled", fs::perms(0775), "", false, kProgramWritable, "app/brindled"},
      {"a world-writable file", "app/brindled", fs::perms(0757), "", false, kProgramWritable, "app/brindled"},
      {"a file in a group-writable directory", "app/brindled", fs::perms(0755), "app", false, kDirectoryWritable,
       "app"},
      {"a file in a sticky group-writable directory", "app/brindled", fs::perms(0755), "app", true, {}, ""},
      {"a file without execute permission", "app/brindled", fs::perms(0644), "", false, kNotRegularExecutable,
       "app/brindled"},
      {"a directory", "app/brindled", fs::perms::none, "", false, kNotRegularExecutable, "app/brindled"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    // No permissions at all stands for "make a directory of this name", so no row can test a file
    // of mode 0.
    if (c.mode == fs::perms::none) {
      fs::create_directories(base / c.program);
    } else {
      make_program(base / c.program, c.mode);
    }
    if (!c.writable_dir.empty()) {
      // Changed only after the program is in place. 01775 is 0775 with the sticky bit added, the
      // one difference between the refused and the accepted row.
      fs::permissions(base / c.writable_dir, fs::perms(c.sticky ? 01775 : 0775));
    }
    const auto named = unit_program_path(base / c.program);
    if (c.why.empty()) {
      EXPECT_TRUE(named) << c.name << ": " << named.error();
    } else {
      ASSERT_FALSE(named) << c.name;
      // The path at the end is the one at fault: the file itself, or the directory when that is
      // what others can write to.
      EXPECT_EQ(named.error(), std::string(c.why) + (base / c.shown).native()) << c.name;
    }
  }
}

// The mode stays 0755, so the owner alone brings the refusal. It counts as writable because the
// owner of a file can always give himself write permission.
TEST(UnitFileTest, RefusesAProgramOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path program = make_program(base / "app" / "brindled");
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  const auto named = unit_program_path(program);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), std::string(kProgramWritable) + program.native());
}

TEST(UnitFileTest, RefusedProgramIsAnInstallFailureAndWritesNoUnit) {
  FakeSystemd systemd;
  // Only the path is formed. Nothing is made there, so a missing file gets the same reason as one
  // that can't be run.
  const fs::path missing = systemd.root() / "app" / "brindled";
  const auto outcome = install(systemd, missing);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), install_refusal(kNotRegularExecutable, missing));
  EXPECT_EQ(outcome.error(),
            "Failed to install service: program is not a regular executable file: " + missing.native());
  // Neither a unit nor a single systemctl call: the program is judged before anything is changed.
  EXPECT_FALSE(fs::exists(systemd.unit_file()));
  EXPECT_TRUE(systemd.calls().empty());
}

// A program path with "${HOME}" or "$$" in it was written into ExecStart as
// it is: systemd runs the path as written but substitutes variables in
// argv[0], so the daemon ran under another name (the fake does as systemd).
TEST(UnitFileTest, DollarsInTheProgramPathChangeNeitherTheProgramNorItsName) {
  FakeSystemd systemd;
  // Covers a variable in braces, a doubled dollar, a plain variable, and the percent sign, which
  // starts a specifier in a unit. Each must come back as the very characters of the directory's
  // name.
  for (const std::string directory : {"dollar${HOME}pp$$x", "$USER", "100%h%%"}) {
    const fs::path program = make_program(fs::canonical(systemd.root()) / directory / "brindled");
    const auto installed = install(systemd, program);
    ASSERT_TRUE(installed) << directory << ": " << installed.error();
    // Calls the fake systemctl directly, because the point is what it makes of the written unit,
    // not how the installer starts it.
    const auto started = brindle::testing::run_program((systemd.bin() / "systemctl").native(),
                                                       {"--user", "start", "com.qdx.brindle.service"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The start may return before the launch has been recorded, so the record is waited for.
    ASSERT_TRUE(brindle::testing::eventually([&] { return fs::exists(systemd.state() / "exec"); }));
    const auto launched = brindle::testing::lines_of(read_file(systemd.state() / "exec"));
    // The first line is the executed file, the second argv[0], and the rest are the arguments.
    // Fewer than two lines would put begin() + 2 past the end below.
    ASSERT_GE(launched.size(), 2u) << directory;
    EXPECT_EQ(launched[0], program.native()) << "the executed file";
    EXPECT_EQ(launched[1], program.native()) << "argv[0]";
    EXPECT_THAT(std::vector<std::string>(launched.begin() + 2, launched.end()),
                ElementsAre("run", "--api-enabled", "--api-port", "7333"));
    // Left in place, it would satisfy the next round's wait at once with this round's launch.
    fs::remove(systemd.state() / "exec");
    // true(1) has ended and its supervisor with it: the next start launches.
    ASSERT_TRUE(brindle::testing::eventually([&] { return !fs::exists(systemd.state() / "supervisor.pid"); }));
  }
}

// systemd reads the units back to the very files: `verify` checks that
// ExecStart names an executable, `condition` evaluates the condition lines.
// Quotes, backslashes and control characters systemd refuses in an
// executable's name ("Executable name contains special characters"), so such
// a path is refused before anything is written. One run of each over all
// the units (each under a name of its own): a run takes most of a second.
TEST(UnitFileTest, OddPathsAreWrittenSoThatSystemdFindsTheProgram) {
  // The real tool is required. Its absence fails the test and doesn't skip it, so the escaping
  // can't go unchecked unnoticed.
  const auto analyze = utils::os::find_program("systemd-analyze", "/usr/bin:/bin");
  ASSERT_TRUE(analyze) << "systemd-analyze is missing (scripts/install-deps installs systemd)";
  struct Case {
    std::string directory;
    bool nameable;
  };
  // Spaces, percent signs and dollars can be escaped in a unit, so those paths must be accepted.
  // Quotes, the backslash, newline and tab can't appear in an executable's name at all.
  const std::vector<Case> cases = {
      {"a b", true},          {"100%", true},     {"%n%h", true},       {"$HOME", true},
      {"a$$b", true},         {"${USER}x", true}, {"a b%c$d", true},    {"q\"uote", false},
      {"back\\slash", false}, {"it's", false},    {"new\nline", false}, {"tab\tbed", false},
  };
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  ServiceInstallRequest request;
  request.args = daemon_arguments();
  // Problems in units that these depend on, which differ between machines, then don't decide the
  // exit status.
  std::vector<std::string> verify_args = {"--user", "verify", "--recursive-errors=no"};
  std::vector<std::string> condition_args = {"--user", "condition"};
  std::vector<fs::path> programs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The case's number is a directory of its own, so no two programs share a path and a message
    // can be traced to its case.
    const fs::path program = make_program(base / std::to_string(i) / c.directory / "brindled");
    const auto named = unit_program_path(program);
    const std::string shown = utils::debug_quote(c.directory);
    if (!c.nameable) {
      ASSERT_FALSE(named) << shown;
      // The path is shown quoted, so a newline or tab in it can't break up the message. A refused
      // case adds no unit to the runs below.
      EXPECT_EQ(named.error(), std::string(kCannotBeNamed) + utils::debug_quote(program.native())) << shown;
      continue;
    }
    ASSERT_TRUE(named) << shown << ": " << named.error();
    EXPECT_EQ(*named, program) << shown;
    // Rendered directly, without an install: the fake would need one run for each unit, and only
    // the text matters here.
    const std::string unit = render_systemd_unit(request, *named, ServiceLevel::User);
    const fs::path unit_file = base / "units" / ("brindle-case-" + std::to_string(i) + ".service");
    brindle::testing::write_file(unit_file, unit);
    verify_args.push_back(unit_file.native());
    for (const auto& line : brindle::testing::lines_of(unit)) {
      // The line is taken from the unit as written, so systemd reads the same escaping here as it
      // would in the file.
      if (line.starts_with("ConditionFileIsExecutable=")) condition_args.push_back(line);
    }
    programs.push_back(program);
  }

  const fs::path runtime_dir = base / "runtime";
  fs::create_directories(runtime_dir);
  // systemd-analyze --user needs a runtime directory, and one of the test's own, closed to others,
  // lets it run without a login session.
  fs::permissions(runtime_dir, fs::perms(0700));
  const brindle::testing::ChildEnv env{.set = {{"XDG_RUNTIME_DIR", runtime_dir.native()}}};
  const auto verified = brindle::testing::run_program(analyze->native(), verify_args, env);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  for (const auto& line : brindle::testing::lines_of(verified.out + verified.err)) {
    // Exit status 0 isn't enough, as systemd can warn about a line, ignore it and still succeed.
    // So no output may mention a unit or a program of this test, while lines about other units of
    // the machine are let through.
    EXPECT_THAT(line, Not(HasSubstr("brindle-case-")));
    for (const auto& program : programs) EXPECT_THAT(line, Not(HasSubstr(program.native())));
  }
  const auto evaluated = brindle::testing::run_program(analyze->native(), condition_args, env);
  EXPECT_EQ(evaluated.exit_code, 0) << evaluated.out << evaluated.err;
  // The tool reports on each condition in turn, so this catches a single program that was not
  // found among those that were.
  EXPECT_THAT(evaluated.out + evaluated.err, Not(HasSubstr("failed.")));
}

}  // namespace
}  // namespace brindle::desktop::service_installer
