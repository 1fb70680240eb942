// Downloads and unpacking through the fetch helper (brindle-fetch): what
// arrives, what a cancellation or a killed helper leaves behind, its
// confinement, and hostile archives that fail their own service alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "controller/controller_fixture.hpp"
#include "controller/fetch_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/net/fetch_client.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Container;
using test::binary_service;
using testing::eventually;
using test::HeldArchive;
using test::helper_children;
using test::names_in;
using test::process_gone;
using test::temporary_tree;
using utils::FetchCommand;
using utils::FetchMode;

class FetchHelperTest : public ::testing::Test, public test::ControllerFixture {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    open();
    fs::create_directories(tmp / "dl");
  }

  FetchCommand unpack(std::string url, std::string file_name) {
    FetchCommand c;
    c.mode = FetchMode::Unpack;
    c.url = std::move(url);
    c.path = tmp / "dl" / file_name;
    c.file_name = std::move(file_name);
    c.destination = tmp / "dl" / "extracted";
    c.timeout = 30s;
    return c;
  }

  // download_and_extract until it gives a path or fails otherwise.
  Result<fs::path> fetch(const manifest::Service& s) {
    Result<fs::path> r = unexpected(BrindleError::service(s.name, "not tried"));
    for (int i = 0; i < 400; ++i) {
      r = run(controller->download_and_extract(s));
      if (r || (r.error().message() != "Download started in background" &&
                r.error().message() != "Download in progress")) {
        return r;
      }
      std::this_thread::sleep_for(25ms);
    }
    return r;
  }

  // A two-file tar whose second file is large: its first file is on disk
  // well before its end.
  static std::string two_file_tar() {
    return testing::build_archive(Container::Tar, {testing::file("first.txt", "one"),
                                                   testing::file("second.bin", std::string(1 << 20, 'x'))});
  }
};

TEST_F(FetchHelperTest, DownloadsAndUnpacksWithProgress) {
  const std::string big(3 * 1024 * 1024 + 5, 'b');
  auto archive = testing::build_archive(Container::TarGz, {testing::file("bin/server", "#!/bin/sh\n", 0755),
                                                           testing::file("data/big", big)});
  auto reply = testing::HttpReply::text(200, archive);
  http.set("/app.tar.gz", reply);
  std::vector<utils::FetchProgress> progress;
  std::vector<std::string> stages;
  utils::FetchObserver observer;
  observer.progress = [&](const utils::FetchProgress& p) { progress.push_back(p); };
  observer.stage = [&](std::string_view s) { stages.emplace_back(s); };

  auto got = run(utils::run_fetch(unpack(http.url("/app.tar.gz"), "app.tar.gz"), observer));
  ASSERT_TRUE(got) << got.error().error.to_string();
  EXPECT_EQ(got->written, archive.size());
  EXPECT_EQ(testing::read_file(tmp / "dl" / "extracted" / "data" / "big"), big);
  EXPECT_EQ(fs::status(tmp / "dl" / "extracted" / "bin" / "server").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(stages, (std::vector<std::string>{"downloaded", "extracting"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().received, 0u);
  EXPECT_EQ(progress.back().received, archive.size());
  EXPECT_EQ(progress.back().total, archive.size());
  // Only the archive and the tree: no temporary file or tree stays.
  auto names = names_in(tmp / "dl");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.tar.gz", "extracted"}));
  EXPECT_TRUE(helper_children().empty());
}

TEST_F(FetchHelperTest, CancelledMidDownloadLeavesNoFileAndNoHelper) {
  testing::HttpReply held;
  held.generated_size = 1 << 20;
  held.body_delay = 15s;  // the head arrives, the body not before the cancellation
  http.set("/slow.tar.gz", held);
  std::atomic<pid_t> helper{0};
  utils::FetchObserver observer;
  observer.started = [&](pid_t pid) { helper = pid; };
  auto task = rt.spawn(utils::run_fetch(unpack(http.url("/slow.tar.gz"), "slow.tar.gz"), observer));
  // The temporary file is made once the head is in.
  ASSERT_TRUE(eventually([&] { return names_in(tmp / "dl").size() == 1; }));
  EXPECT_TRUE(names_in(tmp / "dl")[0].starts_with("slow.tar.gz.part-"));

  const auto asked = std::chrono::steady_clock::now();
  task.abort();
  auto joined = std::move(task).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled()) << joined.error().to_string();
  // The join came after the helper's end, and within the stop's grace.
  EXPECT_TRUE(process_gone(helper));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(names_in(tmp / "dl").empty());
}

TEST_F(FetchHelperTest, CancelledMidUnpackLeavesNoTreeAndNoHelper) {
  const std::string tar = two_file_tar();
  HeldArchive archive(tmp / "dl" / "held.tar", tar, 256 * 1024);
  std::atomic<pid_t> helper{0};
  utils::FetchObserver observer;
  observer.started = [&](pid_t pid) { helper = pid; };
  auto task = rt.spawn(utils::run_fetch(unpack("", "held.tar"), observer));
  const fs::path destination = tmp / "dl" / "extracted";
  ASSERT_TRUE(eventually([&] {
    auto tree = temporary_tree(destination);
    return tree && fs::exists(*tree / "second.bin");
  }));

  task.abort();
  auto joined = std::move(task).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled());
  EXPECT_TRUE(process_gone(helper));
  // Whatever the helper left is under its temporary name, never the final one.
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(FetchHelperTest, KilledHelperFailsTheStartWithItsText) {
  auto s = binary_service("held", http.url("/held.tar"));
  const fs::path dir = tmp / "cache" / "services" / "held" / s.calculate_source_hash();
  fs::create_directories(dir);
  HeldArchive archive(dir / "held.tar", two_file_tar(), 256 * 1024);
  testing::LogCapture logs;

  ASSERT_FALSE(run(controller->download_and_extract(s)));
  ASSERT_TRUE(eventually([&] {
    auto tree = temporary_tree(dir / "extracted");
    return tree && fs::exists(*tree / "second.bin");
  }));
  auto helpers = helper_children();
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return !run(controller->is_downloading("held")); }));
  auto result = run(controller->download_result("held"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, DownloadResult::Kind::Failed);
  EXPECT_EQ(result->error, "Failed to extract tar: brindle-fetch was killed by signal 9");
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Extraction failed for service 'held': Failed to extract tar: brindle-fetch was killed by signal 9"));
  // As for any failed download: the service's cache goes, and nothing runs on.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(process_gone(helpers[0]));
  // The next start shows the failure while it retries (the archive is gone,
  // so the retry asks the server, which has nothing).
  auto retry = run(controller->start(s));
  ASSERT_FALSE(retry);
  EXPECT_EQ(controller->last_failed_start("held", s.calculate_runtime_hash()),
            "Failed to extract tar: brindle-fetch was killed by signal 9");
  archive.release();
}

TEST_F(FetchHelperTest, SandboxRefusesWritesOutsideItsDirectory) {
  FetchCommand c;
  c.mode = FetchMode::SandboxProbe;
  c.path = tmp / "dl";
  c.destination = tmp / "outside";
  auto got = run(utils::run_fetch(c));
  ASSERT_TRUE(got) << got.error().error.to_string();
  if (got->body.starts_with("landlock 0")) GTEST_SKIP() << "the kernel offers no Landlock";
  // Created and removed inside; refused outside; the CA store readable.
  EXPECT_NE(got->body.find("\ninside 0\n"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find(fmt::format("\noutside {}\n", EACCES)), std::string::npos) << got->body;
  EXPECT_FALSE(fs::exists(tmp / "outside"));
  if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_NE(got->body.find("\nca 0\n"), std::string::npos) << got->body;
  }
}

TEST_F(FetchHelperTest, HostileArchivesFailTheirOwnServiceOnly) {
  const std::string good = testing::build_archive(Container::TarGz, {testing::file("bin/server", "ok", 0755)});
  std::string big_entry = testing::build_archive(Container::Tar, {testing::file("big", std::string(64 * 1024, 'z'))});
  big_entry.resize(8 * 1024);  // the header promises more than follows
  std::string zip = testing::build_archive(Container::ZipStored, {testing::file("a.txt", std::string(4096, 'q'))});
  zip[200] = static_cast<char>(zip[200] ^ 0x55);  // the stored data, against its CRC
  struct Case {
    std::string target;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"/garbage.tar.gz", std::string(3000, '\x1f'), "Failed to extract tar.gz: "},
      {"/cut.tar.gz", good.substr(0, good.size() / 2), "Failed to extract tar.gz: "},
      {"/short.tar", big_entry, "Failed to extract tar: "},
      {"/noise.zip", "PK\x03\x04 not a zip at all", "Failed to open zip: "},
      {"/crc.zip", zip, "Failed to extract zip: "},
  };
  http.set("/good.tar.gz", testing::HttpReply::text(200, good));
  std::vector<manifest::Service> services;
  for (const auto& c : cases) {
    http.set(c.target, testing::HttpReply::text(200, c.body));
    services.push_back(binary_service(c.target.substr(1, c.target.find('.') - 1), http.url(c.target)));
  }
  auto ok = binary_service("good", http.url("/good.tar.gz"));
  for (const auto& s : services) (void)run(controller->download_and_extract(s));
  (void)run(controller->download_and_extract(ok));

  for (std::size_t k = 0; k < services.size(); ++k) {
    SCOPED_TRACE(cases[k].target);
    ASSERT_TRUE(eventually([&] { return !run(controller->is_downloading(services[k].name)); }));
    auto r = run(controller->download_result(services[k].name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, DownloadResult::Kind::Failed);
    EXPECT_TRUE(r->error.starts_with(cases[k].prefix)) << r->error;
  }
  auto path = fetch(ok);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(testing::read_file(*path / "bin" / "server"), "ok");
  EXPECT_TRUE(eventually([] { return helper_children().empty(); }));
}


// An archive that expands far beyond its disk (a bomb) filled the cache's
// file system, and with it the engine's database and logs that share it.
TEST_F(FetchHelperTest, ArchiveExpandingBeyondItsDiskStopsAtTheReserve) {
  BRINDLE_RUN_IN_NAMESPACES();
  const fs::path disk = tmp / "disk";
  fs::create_directories(disk);
  // The namespace run has a mount namespace of its own: the mount is gone with it.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m"), 0) << errno;
  open_under(disk);
  auto free_bytes = [&] {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(disk.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  };
  // A neighbour on the same disk: its marker and logs live there.
  auto neighbour = binary_service("neighbour", serve_script("/neighbour.tar.gz", "#!/bin/sh\nexec sleep 1000\n"));
  auto running = start_until_up(neighbour);
  ASSERT_TRUE(running) << running.error().to_string();

  const std::string zeros(64 << 20, '\0');
  std::vector<testing::ArchiveEntry> megabytes;
  for (int i = 0; i < 16; ++i) megabytes.push_back(testing::file(fmt::format("part{}", i), zeros.substr(0, 1 << 20)));
  struct Case {
    std::string target;
    Container container;
    std::vector<testing::ArchiveEntry> entries;
    std::string text;
  } cases[] = {
      {"/one.tar.gz", Container::TarGz, {testing::file("zeros", zeros)}, "Failed to extract tar.gz: "},
      {"/many.tar.gz", Container::TarGz, megabytes, "Failed to extract tar.gz: "},
      {"/one.zip", Container::ZipDeflate, {testing::file("zeros", zeros)}, "Failed to extract zip: "},
  };
  // 5 % of the 8 MiB disk.
  const std::string reserve = "unpacking would leave less than 409.6 KiB free on its file system";
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    http.set(c.target, testing::HttpReply::text(200, testing::build_archive(c.container, c.entries)));
    const auto before = free_bytes();
    auto bomb = binary_service("bomb", http.url(c.target));
    (void)run(controller->download_and_extract(bomb));
    ASSERT_TRUE(eventually([&] { return !run(controller->is_downloading("bomb")); }));
    auto result = run(controller->download_result("bomb"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, DownloadResult::Kind::Failed);
    EXPECT_EQ(result->error, c.text + reserve);
    // Its temporary tree and its cache are gone again.
    EXPECT_GE(free_bytes() + 64 * 1024, before);
  }
  // The neighbour runs on, and its state still takes writes.
  EXPECT_EQ(::kill(static_cast<pid_t>(*running->status.pid), 0), 0);
  ASSERT_TRUE(run(controller->stop(neighbour, 5s)));
  auto again = start_until_up(neighbour);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(has_marker("neighbour"));
  ASSERT_TRUE(run(controller->stop(neighbour, 5s)));
  EXPECT_TRUE(helper_children().empty());
}

}  // namespace
}  // namespace brindle::reconciler
