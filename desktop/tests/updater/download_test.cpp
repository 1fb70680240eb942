/*
 * Drives package staging and download end to end: a temporary directory stands in for the update
 * root and a local HTTP server serves generated packages. Each download test stages an empty
 * package, streams the body into it, and compares three views of the same bytes: the callback
 * counts, the returned digest and the file on disk. The refusal test checks that all of these stay
 * untouched when the announced length is over the cap.
 */
#include "updater/download.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

namespace brindle::desktop::updater {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 drops the file-type bits, leaving only permissions. A path that cannot be
// read gives 0, which fails the mode expectations.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StagedPackageTest, PrivateFilesOfTheirOwnRemovedWhenDropped) {
  brindle::testing::TempDir dir;
  const UpdateRoot root{dir.path()};
  ::umask(0);
  // With the umask cleared, the modes seen below come from the staging code alone; a umask of 077
  // would hide files created too open.
  auto first = StagedPackage::create(root);
  auto second = StagedPackage::create(root);
  ::umask(022);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(mode_of(root.staging()), 0700u);
  EXPECT_EQ(mode_of(first->path()), 0600u);
  EXPECT_NE(first->path(), second->path());
  EXPECT_TRUE(first->path().native().ends_with(".tar.gz"));
  // Copied before the move, since the moved-from object's path can no longer be relied on.
  const fs::path gone = first->path();
  { StagedPackage dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(gone));
}

TEST(StagedPackageTest, DigestAndCallbacksCoverExactlyTheBytesWritten) {
  brindle::testing::HttpTestServer server;
  brindle::testing::HttpReply reply;
  reply.generated_size = 300 * 1024;
  server.set("/p.tar.gz", reply);
  brindle::testing::TempDir dir;
  auto package = StagedPackage::create(UpdateRoot{dir.path()});
  ASSERT_TRUE(package);
  std::uint64_t seen = 0;
  int finished = 0;
  auto on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
    seen += n;
    EXPECT_EQ(total, 300u * 1024);
    // Fails if the finish callback runs before the last chunk has been reported.
    EXPECT_EQ(finished, 0);
  };
  auto digest = download_package(server.url("/p.tar.gz"), update_transfer_rules(true), *package, on_chunk,
                                 [&] { ++finished; }, nullptr);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(seen, 300u * 1024);
  EXPECT_EQ(finished, 1);
  StreamingDigest whole;
  std::uint64_t read = 0;
  // Hashing what is read back ties the returned digest to the staged file, not just to what passed
  // through the network.
  ASSERT_TRUE(read_staged(*package, [&](std::string_view piece) {
    whole.update(piece);
    read += piece.size();
  }));
  EXPECT_EQ(whole.finish(), *digest);
  EXPECT_EQ(read, 300u * 1024);
}

// A host announcing 1.25 GiB had its package staged whole: the cap held
// only when no length was announced.
TEST(StagedPackageTest, AnnouncedSizeAboveTheCapIsRefusedBeforeAByteIsStaged) {
  brindle::testing::HttpTestServer server;
  brindle::testing::HttpReply reply;
  // The body itself is 1 MiB, under the cap, so only the announced length can cause the refusal.
  reply.generated_size = 1024 * 1024;
  reply.content_length = kMaxPackageBytes + kMaxPackageBytes / 4;
  server.set("/p.tar.gz", reply);
  brindle::testing::TempDir dir;
  auto package = StagedPackage::create(UpdateRoot{dir.path()});
  ASSERT_TRUE(package);
  std::uint64_t seen = 0;
  auto digest = download_package(server.url("/p.tar.gz"), update_transfer_rules(true), *package,
                                 [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; }, [] {}, nullptr);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message, fmt::format(kPackageTooLarge, kMaxPackageBytes));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(fs::file_size(package->path()), 0u);
}

}  // namespace
}  // namespace brindle::desktop::updater
