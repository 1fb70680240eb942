// Unpacking archives: names and formats, what each format restores, the
// ZIP entry codecs, and failures that leave no tree behind.
#include <sys/xattr.h>

#include <clocale>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "utils/archive/archive.hpp"

namespace brindle::reconciler {
namespace {

using namespace brindle::testing;

TEST(ArchiveNameTest, TextAfterLastSlashUnchanged) {
  struct Case {
    std::string_view url;
    std::string_view name;
  };
  const Case cases[] = {
      {"https://example.test/releases/svc-1.2.tar.gz", "svc-1.2.tar.gz"},
      {"https://example.test/a.tar.gz?t=1", "a.tar.gz?t=1"},
      {"https://example.test/a.zip#part", "a.zip#part"},
      {"https://example.test/a%20b.zip", "a%20b.zip"},
      {"https://example.test/dir/", "archive.tar.gz"},
      {"svc.tgz", "svc.tgz"},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_file_name(c.url), c.name) << c.url;
}

TEST(ArchiveFormatTest, SuffixAloneDecides) {
  struct Case {
    std::string_view name;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"svc.tar.gz", ArchiveFormat::TarGz},
      {"svc.tgz", ArchiveFormat::TarGz},
      {"archive.tar.gz", ArchiveFormat::TarGz},
      {"svc.tar", ArchiveFormat::Tar},
      {"svc.zip", ArchiveFormat::Zip},
      {"svc.TAR.GZ", ArchiveFormat::Unsupported},
      {"svc.Zip", ArchiveFormat::Unsupported},
      {"x.tar.gz?t=1", ArchiveFormat::Unsupported},
      {"svc.tar.bz2", ArchiveFormat::Unsupported},
      {"svc.gz", ArchiveFormat::Unsupported},
      {"svc.zip.part", ArchiveFormat::Unsupported},
      {"", ArchiveFormat::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_format(c.name), c.format) << c.name;
}

class ExtractTest : public ArchiveFixture {};

TEST_F(ExtractTest, UnpacksEveryFormatWithPathsKept) {
  struct Case {
    Container container;
    std::string name;
  };
  const Case cases[] = {
      {Container::TarGz, "svc.tar.gz"},  {Container::TarGz, "svc.tgz"},      {Container::Tar, "svc.tar"},
      {Container::ZipStored, "svc.zip"}, {Container::ZipDeflate, "svc.zip"},
  };
  const std::vector<ArchiveEntry> entries = {
      dir("app/"),
      dir("app/bin/"),
      file("app/bin/server", "#!/bin/sh\necho up\n", 0755),
      file("app/README", std::string(100'000, 'r')),
      file("app/conf/secret", "s", 0600),  // its directory has no entry of its own
      symlink("app/bin/current", "server"),
      dir("./"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = write_archive(c.name, build_archive(c.container, entries));
    auto out = extract_archive(archive, c.name, extracted());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, extracted());
    EXPECT_EQ(listing(extracted()),
              (std::vector<std::string>{"app/", "app/README", "app/bin/", "app/bin/current -> server",
                                        "app/bin/server", "app/conf/", "app/conf/secret"}));
    EXPECT_EQ(read_file(extracted() / "app/bin/server"), "#!/bin/sh\necho up\n");
    EXPECT_EQ(read_file(extracted() / "app/README"), std::string(100'000, 'r'));
    EXPECT_EQ(mode_of(extracted() / "app/bin/server"), 0755u);
    EXPECT_EQ(mode_of(extracted() / "app/conf/secret"), 0600u);
    // Only the archive and its tree: no temporary left beside them.
    EXPECT_EQ(listing(cache_).size(), 9u);
    fs::remove_all(cache_);
    fs::create_directories(cache_);
  }
}

TEST_F(ExtractTest, TarKeepsNinePermissionBitsAndTimes) {
  const std::vector<ArchiveEntry> entries = {
      [] {
        auto e = file("tool", "x", 04755);
        e.mtime = 1'234'567'890;
        return e;
      }(),
      dir("shared/", 01777),
      dir("locked/", 0555),
      file("locked/inside", "y", 0444),
  };
  fs::path archive = write_archive("svc.tar", build_archive(Container::Tar, entries));
  ASSERT_TRUE(extract_archive(archive, "svc.tar", extracted()));
  EXPECT_EQ(mode_of(extracted() / "tool"), 0755u);
  EXPECT_EQ(mode_of(extracted() / "shared"), 0777u);
  EXPECT_EQ(mode_of(extracted() / "locked"), 0555u);
  EXPECT_EQ(read_file(extracted() / "locked/inside"), "y");
  struct stat st {};
  ASSERT_EQ(::stat((extracted() / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'234'567'890);
}

TEST_F(ExtractTest, ZipAppliesRecordedUnixMode) {
  const std::vector<ArchiveEntry> entries = {file("private", "p", 0700), file("odd", "o", 0751),
                                             file("setuid", "s", 04755), file("readonly", "r", 0444)};
  fs::path archive = write_archive("svc.zip", build_archive(Container::ZipDeflate, entries));
  ASSERT_TRUE(extract_archive(archive, "svc.zip", extracted()));
  EXPECT_EQ(mode_of(extracted() / "private"), 0700u);
  EXPECT_EQ(mode_of(extracted() / "odd"), 0751u);
  EXPECT_EQ(mode_of(extracted() / "setuid"), 0755u);  // never set-user-ID
  EXPECT_EQ(mode_of(extracted() / "readonly"), 0444u);
}

TEST_F(ExtractTest, OwnersAndExtendedAttributesNotRestored) {
  auto entry = file("owned", "x");
  entry.owner = 4321;
  entry.xattrs = {{"user.brindle", "1"}};
  for (auto [container, name] :
       {std::pair{Container::TarGz, "svc.tar.gz"}, std::pair{Container::ZipStored, "svc.zip"}}) {
    SCOPED_TRACE(name);
    fs::remove_all(extracted());
    fs::path archive = write_archive(name, build_archive(container, {entry}));
    ASSERT_TRUE(extract_archive(archive, name, extracted()));
    struct stat st {};
    ASSERT_EQ(::stat((extracted() / "owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    char value[8];
    EXPECT_LT(::getxattr((extracted() / "owned").c_str(), "user.brindle", value, sizeof value), 0);
  }
}

TEST_F(ExtractTest, ZipEntryCodecs) {
  const std::string plain = "codec check " + std::string(5000, 'z') + " end\n";
  struct Case {
    std::string codec;
    std::string archive;
  };
  const Case cases[] = {
      {"stored", build_archive(Container::ZipStored, {file("data.txt", plain)})},
      {"deflate", build_archive(Container::ZipDeflate, {file("data.txt", plain)})},
      {"bzip2", hand_zip({{"data.txt", 12, 0, compress(ARCHIVE_FILTER_BZIP2, plain), plain}})},
      {"lzma", hand_zip({zip_lzma_member("data.txt", plain)})},
      {"xz", hand_zip({{"data.txt", 95, 0, compress(ARCHIVE_FILTER_XZ, plain), plain}})},
      {"zstd", hand_zip({{"data.txt", 93, 0, compress(ARCHIVE_FILTER_ZSTD, plain), plain}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    fs::remove_all(extracted());
    fs::path archive = write_archive("svc.zip", c.archive);
    auto out = extract_archive(archive, "svc.zip", extracted());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_file(extracted() / "data.txt"), plain);
  }
}

TEST_F(ExtractTest, Deflate64EntryFailsTheZip) {
  // libarchive has no deflate64 decoder: the payload is never looked at.
  fs::path archive = write_archive(
      "svc.zip", hand_zip({{"first.txt", 0, 0, "ok", "ok"}, {"big.bin", 9, 0, "\x01\x02\x03", "abc"}}));
  auto out = extract_archive(archive, "svc.zip", extracted());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Failed to extract zip: ")) << out.error().message();
  EXPECT_NE(out.error().message().find("compression method"), std::string::npos) << out.error().message();
  EXPECT_FALSE(fs::exists(extracted()));
}

TEST_F(ExtractTest, FailureLeavesNoTree) {
  const std::string tar_gz =
      build_archive(Container::TarGz, {file("a/first", std::string(300'000, 'a')), file("a/second", "b")});
  const std::string tar = build_archive(Container::Tar, {file("a/first", std::string(300'000, 'a'))});
  // Its directory turns read-only when libarchive lets go of the failed tree.
  const std::string tar_read_only =
      build_archive(Container::Tar, {dir("ro/", 0555), file("ro/first", std::string(300'000, 'a'))});
  const std::string zip = build_archive(Container::ZipDeflate, {file("a/first", std::string(300'000, 'a'))});
  std::string zip_damaged = zip;
  zip_damaged.replace(100, 200, 200, '\xAA');  // inside the deflate data
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"svc.TAR.GZ", tar_gz, "Unsupported archive format: svc.TAR.GZ"},
      {"x.tar.gz?t=1", tar_gz, "Unsupported archive format: x.tar.gz?t=1"},
      {std::string("bad\xFF.rar"), tar, "Unsupported archive format: bad\xEF\xBF\xBD.rar"},
      // The name decides: no falling back to what the content looks like.
      {"svc.tar.gz", tar, "Failed to extract tar.gz: "},
      {"svc.tar", tar_gz, "Failed to extract tar: "},
      {"svc.zip", tar, "Failed to open zip: "},
      // Cut short after the first file was written.
      {"svc.tar.gz", tar_gz.substr(0, tar_gz.size() * 3 / 4), "Failed to extract tar.gz: "},
      {"svc.tar", tar.substr(0, 200'000), "Failed to extract tar: "},
      {"svc.tar", tar_read_only.substr(0, 200'000), "Failed to extract tar: "},
      {"svc.zip", zip_damaged, "Failed to extract zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.message);
    fs::path archive = write_archive(c.name, c.bytes);
    auto out = extract_archive(archive, c.name, extracted());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), BrindleError::Kind::FileSystem);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(out.error().message().starts_with(c.message)) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.message);
    }
    EXPECT_EQ(listing(cache_), std::vector<std::string>{archive.filename().string()});
    fs::remove(archive);
  }
}

TEST_F(ExtractTest, MissingArchive) {
  auto out = extract_archive(cache_ / "svc.tar.gz", "svc.tar.gz", extracted());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Failed to open archive: No such file or directory (os error 2)");
  EXPECT_TRUE(listing(cache_).empty());
}

TEST_F(ExtractTest, ExtractionDirectoryCannotBeCreated) {
  fs::path archive = write_archive("svc.tar", build_archive(Container::Tar, {file("a", "a")}));
  std::ofstream(cache_ / "blocker") << "a file where a directory should be";
  auto out = extract_archive(archive, "svc.tar", cache_ / "blocker" / "extracted");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Failed to create extraction directory: "))
      << out.error().message();
}

TEST_F(ExtractTest, TreeCompletedMeanwhileIsKept) {
  fs::path archive = write_archive("svc.tar", build_archive(Container::Tar, {file("new", "n")}));
  fs::create_directories(extracted());
  std::ofstream(extracted() / "earlier") << "e";
  auto out = extract_archive(archive, "svc.tar", extracted());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(listing(extracted()), std::vector<std::string>{"earlier"});
  EXPECT_EQ(listing(cache_), (std::vector<std::string>{"extracted/", "extracted/earlier", "svc.tar"}));
}

// libarchive is mapped by the first unpacking of the process; ctest runs
// each case in a process of its own, so here two threads do that at once.
TEST_F(ExtractTest, FirstUnpackingsAtOnceBothSucceed) {
  const std::vector<ArchiveEntry> entries = {file("app/run", "r", 0755)};
  const fs::path tar = write_archive("svc.tar.gz", build_archive(Container::TarGz, entries));
  const fs::path zip = write_archive("svc.zip", build_archive(Container::ZipDeflate, entries));
  std::optional<Result<fs::path>> from_tar, from_zip;
  std::latch start(2);
  std::thread other([&] {
    start.arrive_and_wait();
    from_zip = extract_archive(zip, "svc.zip", cache_ / "from-zip");
  });
  start.arrive_and_wait();
  from_tar = extract_archive(tar, "svc.tar.gz", cache_ / "from-tar");
  other.join();
  ASSERT_TRUE(*from_tar) << from_tar->error().to_string();
  ASSERT_TRUE(*from_zip) << from_zip->error().to_string();
  EXPECT_EQ(read_file(cache_ / "from-tar/app/run"), "r");
  EXPECT_EQ(read_file(cache_ / "from-zip/app/run"), "r");
}

TEST_F(ExtractTest, LaterEntryReplacesEarlierOne) {
  const std::vector<ArchiveEntry> entries = {
      file("twice", "one"),
      file("twice", "two"),
      file("target", "keep"),
      symlink("link", "target"),
      file("link", "replaced"),  // replaces the link, not its target
  };
  for (auto [container, name] :
       {std::pair{Container::Tar, "svc.tar"}, std::pair{Container::ZipStored, "svc.zip"}}) {
    SCOPED_TRACE(name);
    fs::remove_all(extracted());
    fs::path archive = write_archive(name, build_archive(container, entries));
    auto out = extract_archive(archive, name, extracted());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_file(extracted() / "twice"), "two");
    EXPECT_EQ(read_file(extracted() / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(extracted() / "link"));
    EXPECT_EQ(read_file(extracted() / "link"), "replaced");
  }
}

TEST_F(ExtractTest, NamesOutsideTheLocaleCharset) {
  // Built in a UTF-8 locale, unpacked in the C locale the engine runs in,
  // into which libarchive cannot convert UTF-8 names of pax and ZIP.
  const std::string name = "caf\xC3\xA9/na\xC3\xAFve.txt";
  for (auto [container, file_name] :
       {std::pair{Container::TarGz, "svc.tar.gz"}, std::pair{Container::ZipStored, "svc.zip"}}) {
    SCOPED_TRACE(file_name);
    fs::remove_all(extracted());
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    std::string bytes = build_archive(container, {file(name, "x")});
    std::setlocale(LC_ALL, "C");
    fs::path archive = write_archive(file_name, bytes);
    auto out = extract_archive(archive, file_name, extracted());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_file(extracted() / name), "x");
  }
}

}  // namespace
}  // namespace brindle::reconciler
