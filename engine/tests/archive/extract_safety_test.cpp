// Entries that would reach outside the unpacked tree: tar skips them, ZIP
// fails; nothing is written or linked outside either way.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "utils/archive/archive.hpp"
#include "support/log_capture.hpp"

namespace brindle::reconciler {
namespace {

using namespace brindle::testing;

class ExtractSafetyTest : public ArchiveFixture {
 protected:
  // Nothing the tests put on the way out may appear beside the tree or above it.
  void expect_nothing_outside() {
    for (const fs::path& p :
         {cache_ / "evil", cache_.parent_path() / "evil", root_ / "evil", fs::path("/etc/brindle-evil")}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
  }
};

TEST_F(ExtractSafetyTest, TarSkipsEntriesLeavingTheTree) {
  LogCapture logs;
  const std::vector<ArchiveEntry> entries = {
      file("../evil", "x"),
      file("a/../../evil", "x"),
      file("a/../inner", "x"),  // any ".." component is skipped, even one that stays inside
      file("/abs/file", "anchored at the root"),
      file("bin/tool", "tool"),
      symlink("passwd", "/etc/passwd"),
      symlink("up", "../evil"),
      symlink("deep/up", "../../evil"),
      symlink("lib/tool", "../bin/tool"),
      symlink("lib/dangling", "../missing"),
      hardlink("hard-in", "bin/tool"),
      hardlink("hard-out", "../evil"),
      hardlink("hard-abs", "/bin/tool"),
      file("/etc/brindle-evil", "a leading slash stays inside"),
  };
  fs::path archive = write_archive("svc.tar.gz", build_archive(Container::TarGz, entries));
  auto out = extract_archive(archive, "svc.tar.gz", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()),
            (std::vector<std::string>{"abs/", "abs/file", "bin/", "bin/tool", "etc/", "etc/brindle-evil",
                                      "hard-abs", "hard-in", "lib/", "lib/dangling -> ../missing",
                                      "lib/tool -> ../bin/tool"}));
  struct stat tool{}, hard_in{}, hard_abs{};
  ASSERT_EQ(::stat((extracted() / "bin/tool").c_str(), &tool), 0);
  ASSERT_EQ(::stat((extracted() / "hard-in").c_str(), &hard_in), 0);
  ASSERT_EQ(::stat((extracted() / "hard-abs").c_str(), &hard_abs), 0);
  EXPECT_EQ(hard_in.st_ino, tool.st_ino);
  EXPECT_EQ(hard_abs.st_ino, tool.st_ino);
  expect_nothing_outside();
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Skipped archive entry: Entry '../evil' leads outside the extraction directory"));
  EXPECT_TRUE(logs.contains(
      log::Level::Warn,
      "Skipped archive entry: Link 'passwd' -> '/etc/passwd' leads outside the extraction directory"));
}

TEST_F(ExtractSafetyTest, ZipFailsOnEntryLeavingTheTree) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string reason;
  };
  const Case cases[] = {
      {{file("ok", "x"), file("../evil", "x")}, "Entry '../evil' leads outside the extraction directory"},
      {{file("a/../../evil", "x")}, "Entry 'a/../../evil' leads outside the extraction directory"},
      {{file("/etc/brindle-evil", "x")}, "Entry '/etc/brindle-evil' leads outside the extraction directory"},
      {{symlink("passwd", "/etc/passwd")},
       "Link 'passwd' -> '/etc/passwd' leads outside the extraction directory"},
      {{symlink("d/up", "../../evil")}, "Link 'd/up' -> '../../evil' leads outside the extraction directory"},
      // Through a link that itself stays inside.
      {{dir("a/"), symlink("a/self", "."), symlink("a/self/up", "../../evil")},
       "Link 'a/self/up' -> '../../evil' leads outside the extraction directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::path archive = write_archive("svc.zip", build_archive(Container::ZipDeflate, c.entries));
    auto out = extract_archive(archive, "svc.zip", extracted());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Failed to extract zip: " + c.reason);
    EXPECT_EQ(listing(cache_), std::vector<std::string>{"svc.zip"});
    expect_nothing_outside();
  }
}

// An application's update package is taken whole or not at all: what the
// service rules skip fails it, and no tree is left behind.
TEST_F(ExtractSafetyTest, RefusingTarFailsOnEntryLeavingTheTree) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string reason;
  };
  const Case cases[] = {
      {{file("ok", "x"), file("../evil", "x")}, "Entry '../evil' leads outside the extraction directory"},
      {{file("a/../inner", "x")}, "Entry 'a/../inner' leads outside the extraction directory"},
      {{symlink("passwd", "/etc/passwd")},
       "Link 'passwd' -> '/etc/passwd' leads outside the extraction directory"},
      {{symlink("up", "../evil")}, "Link 'up' -> '../evil' leads outside the extraction directory"},
      {{hardlink("hard-out", "../evil")}, "Link 'hard-out' -> '../evil' leads outside the extraction directory"},
      {{dir("d/"), symlink("x", "d/.."), symlink("d", ".")},
       "Link 'x' -> 'd/..' leads outside the extraction directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::path archive = write_archive("app.tar.gz", build_archive(Container::TarGz, c.entries));
    auto out = extract_archive(archive, "app.tar.gz", extracted(), UnsafeEntries::Refuse);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Failed to extract tar.gz: " + c.reason);
    EXPECT_EQ(listing(cache_), std::vector<std::string>{"app.tar.gz"});
    expect_nothing_outside();
  }
}

TEST_F(ExtractSafetyTest, RefusingTarStillStripsSpecialBitsAndSkipsDevices) {
  auto device = entry(ArchiveEntry::Kind::CharDevice, "null-device");
  const std::vector<ArchiveEntry> entries = {file("/bin/tool", "t", 06755), device, file("plain", "p", 01644)};
  fs::path archive = write_archive("app.tar.gz", build_archive(Container::TarGz, entries));
  auto out = extract_archive(archive, "app.tar.gz", extracted(), UnsafeEntries::Refuse);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()), (std::vector<std::string>{"bin/", "bin/tool", "plain"}));
  struct stat tool{}, plain{};
  ASSERT_EQ(::stat((extracted() / "bin/tool").c_str(), &tool), 0);
  ASSERT_EQ(::stat((extracted() / "plain").c_str(), &plain), 0);
  EXPECT_EQ(tool.st_mode & 07777, 0755u);
  EXPECT_EQ(plain.st_mode & 07777, 0644u);
}

TEST_F(ExtractSafetyTest, ZipPathsThatStayInsideAreKept) {
  const std::vector<ArchiveEntry> entries = {file("a/../b", "b"), file("./c", "c"), file("bin/tool", "t"),
                                             symlink("lib/tool", "../bin/tool")};
  fs::path archive = write_archive("svc.zip", build_archive(Container::ZipStored, entries));
  auto out = extract_archive(archive, "svc.zip", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()),
            (std::vector<std::string>{"b", "bin/", "bin/tool", "c", "lib/", "lib/tool -> ../bin/tool"}));
}

// A link checked when it was made, whose way out a later entry opens: the
// directory it climbs out of is replaced by a link to the root.
TEST_F(ExtractSafetyTest, LinkTurnedOutwardByLaterEntry) {
  const std::vector<ArchiveEntry> turn = {dir("d/"), symlink("x", "d/.."), symlink("d", ".")};
  struct Case {
    std::string name;
    Container container;
    std::vector<ArchiveEntry> tail;
  };
  const Case cases[] = {
      {"svc.tar", Container::Tar, {}},
      {"svc.tar", Container::Tar, {file("x/evil", "written through the link")}},
      {"svc.zip", Container::ZipStored, {}},
      {"svc.zip", Container::ZipStored, {file("x/evil", "written through the link")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.tail.empty() ? "" : " with a write through the link"));
    std::vector<ArchiveEntry> entries = turn;
    entries.insert(entries.end(), c.tail.begin(), c.tail.end());
    fs::path archive = write_archive(c.name, build_archive(c.container, entries));
    auto out = extract_archive(archive, c.name, extracted());
    if (c.container == Container::Tar) {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(listing(extracted()), std::vector<std::string>{"d -> ."});
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message().starts_with("Failed to extract zip: ")) << out.error().message();
      EXPECT_FALSE(fs::exists(extracted()));
    }
    expect_nothing_outside();
    fs::remove_all(extracted());
    fs::remove(archive);
  }
}

// A hard link to a symbolic link is a second copy of that link in another
// directory, where its relative target means something else.
TEST_F(ExtractSafetyTest, HardLinkMovesSymlinkOutward) {
  const std::vector<ArchiveEntry> entries = {symlink("a/b/top", "../.."), hardlink("moved", "a/b/top")};
  fs::path archive = write_archive("svc.tar", build_archive(Container::Tar, entries));
  auto out = extract_archive(archive, "svc.tar", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()), (std::vector<std::string>{"a/", "a/b/", "a/b/top -> ../.."}));
}

// A hard link to a missing entry failed the whole extraction, and its text
// named the temporary directory.
TEST_F(ExtractSafetyTest, HardLinkToMissingEntryIsSkipped) {
  LogCapture logs;
  const std::vector<ArchiveEntry> entries = {
      hardlink("early", "bin/tool"),  // its target comes later
      hardlink("ghost", "missing"),
      dir("bin"),
      hardlink("to-dir", "bin"),
      file("bin/tool", "tool"),
      hardlink("late", "bin/tool"),
  };
  fs::path archive = write_archive("svc.tar", build_archive(Container::Tar, entries));
  auto out = extract_archive(archive, "svc.tar", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()), (std::vector<std::string>{"bin/", "bin/tool", "late"}));
  for (const auto& [link, target] : {std::pair{"early", "bin/tool"}, {"ghost", "missing"}, {"to-dir", "bin"}}) {
    EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("Skipped archive entry: Hard link '{}' -> '{}' names "
                                                            "no file unpacked before it",
                                                            link, target)))
        << link;
  }
}

TEST_F(ExtractSafetyTest, SpecialFilesNotCreated) {
  auto device = entry(ArchiveEntry::Kind::CharDevice, "null-device");
  auto fifo = entry(ArchiveEntry::Kind::Fifo, "pipe");
  fs::path archive =
      write_archive("svc.tar", build_archive(Container::Tar, {device, fifo, file("regular", "r")}));
  auto out = extract_archive(archive, "svc.tar", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()), std::vector<std::string>{"regular"});
}

}  // namespace
}  // namespace brindle::reconciler
