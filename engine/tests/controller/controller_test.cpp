// The service controller on real directories, a loopback archive server and
// real children: download bookkeeping, background download and extraction,
// the port test and the binary start.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controller/controller_fixture.hpp"
#include "state/markers.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::Container;

using test::binary_service;
using test::eventually;

std::string read_all(const fs::path& p) { return testing::read_file(p); }

// Kills the child's group at the end of a test; the controller's reaper reaps it.
struct GroupKiller {
  // Zero stands for no child. The check in the destructor matters because kill(-0, ...) is kill(0,
  // ...), which would signal the test's own process group.
  pid_t pid = 0;
  ~GroupKiller() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      // A killed child keeps its /proc entry as a zombie until its parent collects it, so waiting
      // for the entry to go also waits for the reaper. The controller must still be alive then; it
      // is, because a killer is local to the test body and is destroyed before the fixture.
      eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(pid)); });
    }
  }
};

// The members controller, store, http and tmp come from ControllerFixture. gtest builds a new
// fixture object and calls SetUp for each test, so records left by one test do not reach the next.
class ControllerTest : public ::testing::Test, protected test::ControllerFixture {
 protected:
  void SetUp() override { open(); }

  // download_and_extract until it gives a path (at most `attempts` calls).
  Result<fs::path> fetch(const manifest::Service& s, std::vector<std::string>* errors = nullptr) {
    // A Result has to hold something, so it begins with a placeholder error that the first pass of
    // the loop replaces.
    Result<fs::path> r = unexpected(BrindleError::service(s.name, "not tried"));
    // 200 calls with 25 ms between them give a background download about five seconds, plus the
    // time of the calls. After that the last error is returned.
    for (int i = 0; i < 200; ++i) {
      r = run(controller->download_and_extract(s));
      if (r) return r;
      if (errors) errors->push_back(r.error().message());
      // These two texts are the only sign that work is still going on, so rewording them in the
      // controller would end the polling at the first call. A failure of the background task does
      // not show up here: the next call starts another download, and fetch goes on until its
      // attempts run out.
      if (r.error().message() != "Download started in background" && r.error().message() != "Download in progress") {
        return r;
      }
      std::this_thread::sleep_for(25ms);
    }
    return r;
  }
};

TEST_F(ControllerTest, BookkeepingOfDownloadResults) {
  EXPECT_FALSE(run(controller->is_downloading("svc")));
  run(controller->set_download_result("svc", DownloadResult::in_progress()));
  EXPECT_TRUE(run(controller->is_downloading("svc")));
  // Both outcomes must end the in-progress state that was set before the loop, and each must read
  // back equal to what was stored.
  for (auto r : {DownloadResult::failed("boom"), DownloadResult::completed("/x")}) {
    run(controller->set_download_result("svc", r));
    EXPECT_FALSE(run(controller->is_downloading("svc")));
    EXPECT_EQ(run(controller->download_result("svc")), r);  // the second replaces the first
  }
  run(controller->clear_download_result("svc"));
  // Clearing a name that has no record must do nothing.
  run(controller->clear_download_result("never"));
  EXPECT_EQ(run(controller->download_result("svc")), std::nullopt);
}

// A plain TEST, because the fixture would open a controller of its own, and this case is about
// directories that do not exist yet.
TEST(ControllerConstruction, CreatesNothing) {
  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  auto store = rt.block_on(InstanceStore::create(tmp / "store"));
  // The outer test is for an error from create, the inner one for the value it gave. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(store && *store);
  ServiceController c(std::make_shared<InstanceStore>(**store), tmp / "no-data", tmp / "no-cache");
  // 10485760 is 10 * 1024 * 1024.
  EXPECT_EQ(c.max_log_file_size(), 10485760u);
  EXPECT_EQ(c.max_log_files(), 5u);
  EXPECT_FALSE(fs::exists(tmp / "no-data"));
  EXPECT_FALSE(fs::exists(tmp / "no-cache"));
}

TEST_F(ControllerTest, DownloadsInBackgroundThenReturnsTheTree) {
  auto reply = testing::HttpReply::text(200, testing::build_archive(Container::TarGz, {testing::file("a/b.txt", "hi")}));
  // The delay holds the download open so that the second call below still finds it running.
  // Without it the tree could be ready by then, and the "Download in progress" check would fail at
  // random.
  reply.body_delay = 300ms;
  http.set("/pkg/app.tar.gz", reply);
  auto s = binary_service("app", http.url("/pkg/app.tar.gz"));
  testing::LogCapture logs;

  auto first = run(controller->download_and_extract(s));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "Service 'app' error: Download started in background");
  EXPECT_TRUE(run(controller->is_downloading("app")));
  auto second = run(controller->download_and_extract(s));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Download in progress");

  auto path = fetch(s);
  ASSERT_TRUE(path) << path.error().to_string();
  // The directory is keyed by service name and source hash, and holds both the archive, under the
  // last part of the URL, and the extracted tree. A changed source therefore gets a directory of
  // its own.
  const fs::path dir = tmp / "cache" / "services" / "app" / s.calculate_source_hash();
  EXPECT_EQ(*path, dir / "extracted");
  EXPECT_EQ(read_all(dir / "extracted" / "a" / "b.txt"), "hi");
  EXPECT_TRUE(fs::is_regular_file(dir / "app.tar.gz"));
  // The task records its outcome just after the tree appears; a call that
  // finds the tree drops the record, so one comes after it.
  EXPECT_TRUE(eventually([&] {
    (void)run(controller->download_and_extract(s));
    return run(controller->download_result("app")) == std::nullopt;
  }));
  // One request after all the polling shows that repeated calls join the running download or use
  // the tree rather than fetch again.
  EXPECT_EQ(http.request_count("/pkg/app.tar.gz"), 1u);

  // A fresh controller (a restart) uses the tree without any request.
  ServiceController again(store, tmp / "data", tmp / "cache");
  // This controller has no download records in memory, so the path can only come from what is on
  // disk.
  auto cached = run(again.download_and_extract(s));
  ASSERT_TRUE(cached);
  EXPECT_EQ(http.request_count("/pkg/app.tar.gz"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Downloading service 'app' from: " + s.source));
}

TEST_F(ControllerTest, FailedDownloadIsRetriedAtTheNextCall) {
  auto s = binary_service("gone", http.url("/missing.tar.gz"));
  testing::LogCapture logs;
  // The failure itself is never returned: the next call starts a new download.
  ASSERT_TRUE(eventually([&] {
    // No reply was set for this path, so each download ends in a 404. A second request can only
    // come from a call made after the first failure was recorded.
    auto r = run(controller->download_and_extract(s));
    EXPECT_FALSE(r);
    return http.request_count("/missing.tar.gz") >= 2;
  }));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Service 'gone' download failed earlier: Network error: HTTP 404 Not Found from '" +
                                                   s.source + "', retrying"));
  auto warn = logs.find("Download failed for service 'gone': Network error: HTTP 404 Not Found from '" + s.source + "'");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, log::Level::Warn);
  // A file left at this path would be taken for a finished archive and unpacked without a request,
  // as ArchiveOnDiskIsUnpackedWithoutRequest shows, and the retry would never reach the server.
  EXPECT_FALSE(fs::exists(tmp / "cache" / "services" / "gone" / s.calculate_source_hash() / "missing.tar.gz"));
}

TEST_F(ControllerTest, ArchiveOnDiskIsUnpackedWithoutRequest) {
  auto s = binary_service("local", http.url("/local.tar"));
  const fs::path dir = tmp / "cache" / "services" / "local" / s.calculate_source_hash();
  // The file is found only if its directory matches the source hash and its name matches the last
  // part of the URL, here local.tar.
  testing::write_file(dir / "local.tar", testing::build_archive(Container::Tar, {testing::file("x", "1")}));
  auto path = fetch(s);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_all(*path / "x"), "1");
  EXPECT_EQ(http.request_count("/local.tar"), 0u);
}

TEST_F(ControllerTest, UnsupportedFormatLeavesNoTree) {
  // The suffix is matched with case, and the query counts as part of the name: the second target
  // is reported as "q.tar.gz?t=1", which does not end in .tar.gz.
  for (std::string target : {"/UP.TAR.GZ", "/q.tar.gz?t=1"}) {
    SCOPED_TRACE(target);
    http.set(target, testing::HttpReply::text(200, "data"));
    auto s = binary_service("fmt", http.url(target));
    testing::LogCapture logs;
    ASSERT_FALSE(run(controller->download_and_extract(s)));
    // The record is read directly once the task is done. Polling with fetch would start a new
    // download and replace the failure under test.
    ASSERT_TRUE(eventually([&] { return !run(controller->is_downloading("fmt")); }));
    auto r = run(controller->download_result("fmt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "Unsupported archive format: " + target.substr(1));
    EXPECT_FALSE(fs::exists(tmp / "cache" / "services" / "fmt" / s.calculate_source_hash() / "extracted"));
  }
}

TEST_F(ControllerTest, CacheDirectoryFailureIsRecorded) {
  // A regular file where the service's directory belongs makes the creation fail even for root,
  // which a directory without write permission would not.
  testing::write_file(tmp / "cache" / "services" / "blocked", "a file, not a directory");
  auto s = binary_service("blocked", http.url("/b.tar.gz"));
  auto r = run(controller->download_and_extract(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::FileSystem);
  EXPECT_EQ(r.error().path(), tmp / "cache" / "services" / "blocked" / s.calculate_source_hash());
  EXPECT_TRUE(r.error().message().starts_with("Failed to create cache directory: "));
  // This failure comes back from the call itself, before any background task, yet it must leave a
  // Failed record as well.
  auto recorded = run(controller->download_result("blocked"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, DownloadResult::Kind::Failed);
}

TEST_F(ControllerTest, RefusesNamesThatAreNotOnePathComponent) {
  // Joined to the services directory, ".." would climb out of it, "." and "" would mean the
  // directory itself, and "a/b" would land inside another service's directory.
  for (std::string name : {"..", ".", "", "a/b"}) {
    auto s = binary_service(name, http.url("/n.tar.gz"));
    auto r = run(controller->start(s));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), BrindleError::Kind::FileSystem);
    EXPECT_EQ(r.error().path(), tmp / "data" / "services");
  }
  // No cache directory and no request: the name is refused before the download begins.
  EXPECT_FALSE(fs::exists(tmp / "cache"));
  EXPECT_EQ(http.requests().size(), 0u);
}

TEST_F(ControllerTest, StartsABinaryServiceInItsOwnGroup) {
  // With exec the sleep takes over the shell's process, so the pid in the status stays valid and
  // the name in /proc changes from the shell's to "sleep".
  auto s = binary_service("runner", serve_script("/runner.tar.gz", "#!/bin/sh\nexec sleep 30\n"));
  auto& b = *s.config.binary();
  b.env = {{"PATH", "/usr/bin:/bin:/custom"}, {"GREETING", "hello"}};
  b.args = {"30"};
  // The delay decides the time of the first health check, which is compared with the marker's
  // creation time below.
  s.health_check.delay = "30s";
  auto started = start_until_up(s);
  ASSERT_TRUE(started) << started.error().to_string();
  GroupKiller killer{static_cast<pid_t>(*started->status.pid)};
  const pid_t pid = killer.pid;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // The script execs sleep: look at the child only once it has, since the
  // shell still holds its script open (and its environment is in flux
  // during the exec).
  for (int i = 0; i < 1000 && read_all(proc / "comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Process group leader: field 5 of /proc/PID/stat.
  std::string stat = read_all(proc / "stat");
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so parsing starts after the last ')'. The +2 skips ") ", which leaves state, parent and group
  // as the next three fields.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  // GroupKiller relies on this too: it signals -pid, which reaches the child only if the child
  // leads its own group.
  EXPECT_EQ(pgrp, pid);

  // sleep opens locale files for a moment at start-up; a descriptor leaked by
  // the engine would stay, so wait for the count to settle.
  std::vector<std::string> fds;
  for (int i = 0; i < 1000; ++i) {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    // Directory order is not fixed, so the names are sorted before they are compared with 0, 1, 2.
    std::sort(fds.begin(), fds.end());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), tmp / "data" / "services" / "runner");
  std::string environ = read_all(proc / "environ");
  // Entries in environ end with a NUL byte. Searching for it as well pins the end of the value, so
  // a longer PATH with something appended would not match.
  EXPECT_NE(environ.find(std::string("PATH=/usr/bin:/bin:/custom") + '\0'), std::string::npos);
  EXPECT_NE(environ.find(std::string("GREETING=hello") + '\0'), std::string::npos);

  // value_or folds a load error into the same empty result as a missing marker, so the one ASSERT
  // below covers both.
  auto marker = run(store->load("runner")).value_or(std::nullopt);
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->process);
  EXPECT_EQ(marker->service_type, "binary");
  EXPECT_EQ(marker->service_runtime_hash, s.calculate_runtime_hash());
  EXPECT_EQ(marker->process->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(marker->process->env, b.env);
  EXPECT_EQ(marker->process->args, b.args);
  EXPECT_EQ(marker->process->binary_path, tmp / "cache" / "services" / "runner" / s.calculate_source_hash() / "extracted" / "bin/server");
  EXPECT_EQ(marker->process->stdout_path, tmp / "data" / "services" / "runner" / "stdout.log");
  EXPECT_EQ(marker->health.status, HealthStatus::unknown());
  ASSERT_TRUE(marker->health.next_check);
  const auto ahead = *marker->health.next_check - marker->created_at;
  // The window accepts a next check less than a second short of the 30 s delay, but none beyond
  // it.
  EXPECT_GT(ahead, 29s);
  EXPECT_LE(ahead, 30s);
  EXPECT_EQ(marker->restart, RestartInfo{});
  EXPECT_EQ(started->status.stdout_path, marker->process->stdout_path);
}

TEST_F(ControllerTest, OutputLinesReachTheLogs) {
  // The output covers three cases of line handling: the carriage return before a newline is
  // dropped, the empty line is kept, and the last line, which has no newline, gets one. So
  // "a\r\n\nb" is logged as "a\n\nb\n".
  auto s = binary_service("talker", serve_script("/talker.tar.gz", "#!/bin/sh\nprintf 'a\\r\\n\\nb'\nprintf 'oops\\n' >&2\n"));
  auto started = start_until_up(s);
  ASSERT_TRUE(started) << started.error().to_string();
  GroupKiller killer{static_cast<pid_t>(*started->status.pid)};
  const fs::path dir = tmp / "data" / "services" / "talker";
  EXPECT_TRUE(eventually([&] { return read_all(dir / "stdout.log") == "a\n\nb\n"; })) << read_all(dir / "stdout.log");
  EXPECT_TRUE(eventually([&] { return read_all(dir / "stderr.log") == "oops\n"; }));
  // The reaper collects the exited child: no zombie stays.
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(killer.pid)); }));
}

TEST_F(ControllerTest, StartFailuresOfTheBinary) {
  struct Case {
    std::string name;
    std::optional<std::string> binary;
    std::string message;
  };
  // The archive holds only data.txt, so bin/server cannot be found in it. The text has neither a
  // program header nor a "#!" line, so it cannot be executed even once the start has given it the
  // execute bit.
  http.set("/bad.tar.gz", testing::HttpReply::text(200, testing::build_archive(Container::TarGz, {testing::file("data.txt", "not a program", 0644)})));
  for (const Case& c : std::vector<Case>{
           {"nobin", std::nullopt, "Binary service has no binary specified"},
           {"missing", "bin/server", "Binary 'bin/server' not found"},
           {"notexec", "data.txt", "Failed to spawn process: "},
       }) {
    SCOPED_TRACE(c.name);
    auto s = binary_service(c.name, http.url("/bad.tar.gz"));
    s.config.binary()->binary = c.binary;
    // The case without a binary is not fetched first: start has to report the missing setting
    // itself instead of a download in progress.
    if (c.binary) {
      ASSERT_TRUE(fetch(s));
    }
    auto r = run(controller->start(s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().to_string();
    // Loading must succeed and find nothing: a failed start leaves no marker behind that would
    // describe a process that does not exist.
    auto left = run(store->load(c.name));
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
  }
}

// A posted manifest could name any file the engine may change as its
// binary, and the start made it executable. Only a file whose real path lies
// in the service's unpacked tree gets the execute bit; one outside is run as
// it is (here: refused, for want of that bit).
TEST_F(ControllerTest, BinaryOutsideTheServiceTreeKeepsItsMode) {
  struct Case {
    std::string name;
    std::string binary;  // "{tree}" stands for the unpacked tree
    fs::path file;       // whose mode is checked
    mode_t mode;
  };
  const fs::path secret = tmp / "outside" / "secret";
  testing::write_file(secret, "#!/bin/sh\nexit 0\n");
  // The mode is set explicitly because the one a new file gets depends on the umask.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  http.set("/tree.tar.gz",
           testing::HttpReply::text(200, testing::build_archive(Container::TarGz,
                                                                {testing::file("bin/server", "#!/bin/sh\nexit 0\n", 0644)})));
  // The first three cases reach the same outside file by absolute path, by ".." and by a link, and
  // its mode must stay 0600. In the last, the link and its target are both inside the tree, so the
  // target goes from 0644 to 0755.
  for (const Case& c : std::vector<Case>{
           {"absolute", secret.string(), secret, 0600},
           {"dotdot", "{up}outside/secret", secret, 0600},
           {"link-out", "bin/link-out", secret, 0600},
           {"link-in", "bin/link-in", "{tree}/bin/server", 0755},
       }) {
    SCOPED_TRACE(c.name);
    auto s = binary_service(c.name, http.url("/tree.tar.gz"));
    auto tree = fetch(s);
    ASSERT_TRUE(tree) << tree.error().to_string();
    fs::create_symlink(secret, *tree / "bin/link-out");
    fs::create_symlink("server", *tree / "bin/link-in");
    auto expand = [&](std::string text) {
      // The tree lies five levels below tmp (cache, services, name, hash, extracted), so
      // "{up}outside/secret" becomes "../../../../../outside/secret".
      if (text.starts_with("{up}")) text.replace(0, 4, fs::relative(tmp.path(), *tree).string() + "/");
      if (text.starts_with("{tree}")) text.replace(0, 6, tree->string());
      return text;
    };
    s.config.binary()->binary = expand(c.binary);
    auto started = run(controller->start(s));
    // A refused start has no pid; the zero makes the killer do nothing.
    GroupKiller killer{started ? static_cast<pid_t>(*started->status.pid) : 0};
    struct stat st {};
    ASSERT_EQ(::stat(expand(c.file.string()).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // Run as it is: a file without the bit does not start.
    EXPECT_EQ(static_cast<bool>(started), c.mode == 0755) << (started ? "" : started.error().to_string());
  }
}

TEST_F(ControllerTest, BusyPortNamesItsHolder) {
  utils::os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still zero here, so the kernel picks a free one, and getsockname reads it back
  // below.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto s = binary_service("web", http.url("/web.tar.gz"));
  s.config.binary()->port = port;
  auto unknown = run(controller->start(s));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), fmt::format("Service 'web' error: Port {} is already in use by an unknown process", port));

  // The test itself still holds the socket. A stored marker that claims the port is enough to turn
  // "an unknown process" into a service name.
  auto marker = test::binary_marker("holder");
  marker.process->port = port;
  ASSERT_TRUE(run(store->save(marker)));
  (void)run(store->load_all_fresh());
  auto named = run(controller->start(s));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), fmt::format("Port {} is already in use by service 'holder'", port));
  EXPECT_EQ(http.requests().size(), 0u);  // refused before any download
}

TEST_F(ControllerTest, CompletedTreeOfAnEarlierSourceIsNotReturned) {
  auto s = binary_service("moved", http.url("/new.tar.gz"));
  // The recorded path belongs to another source. Returning it for the new URL would run the old
  // program, so the record must not satisfy the call.
  run(controller->set_download_result("moved", DownloadResult::completed(tmp / "old" / "extracted")));
  auto r = run(controller->download_and_extract(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download started in background");
}

TEST_F(ControllerTest, PortTestBindsIpv4TcpOnly) {
  // A network of its own: the kernel hands out the UDP and IPv6 ports below
  // without regard to TCP over IPv4, where another test's socket could hold
  // the same number.
  BRINDLE_RUN_IN_NAMESPACES();
  // A port held over IPv6 only, or over UDP, passes the test.
  utils::os::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM, 0));
  // This confines the socket to IPv6, and it has to be set before bind, since Linux refuses the
  // change on a bound socket.
  int one = 1;
  ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // Skipping leaves the test here, so the UDP half below does not run either on a machine without
  // IPv6 loopback.
  if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(::listen(v6.get(), 1), 0);
  socklen_t len = sizeof a6;
  ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a6), &len);
  EXPECT_TRUE(run(controller->check_port("svc", ntohs(a6.sin6_port))));

  utils::os::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  // getsockname takes the buffer size from len and writes the address size back, so len must be
  // set again for the smaller IPv4 structure.
  len = sizeof a4;
  ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&a4), &len);
  EXPECT_TRUE(run(controller->check_port("svc", ntohs(a4.sin_port))));
}

TEST(DescribeCommand, NamesVariablesAndMasksTheSecret) {
  // The secret appears twice: as an argument of its own and as the start of a variable's value.
  auto text = describe_command("/x/bin", {"--token", "s3cr3t"}, "/w", {{"KEY", "s3cr3t-value"}}, std::string("s3cr3t"));
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("KEY"), std::string::npos);
  // Masking the secret alone would leave "-value" behind, so this check requires the variable's
  // whole value to be left out while its name stays.
  EXPECT_EQ(text.find("value"), std::string::npos);
}

}  // namespace
}  // namespace brindle::reconciler
