// The reconciler configuration's check: durations, the action limit, and
// the data and cache directories created and probed on a real file system.
#include <gtest/gtest.h>

#include <filesystem>

#include "reconciler/state/config.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;

// Each test varies the directories or one setting of a configuration that is otherwise valid, and
// runs the asynchronous check to its end on the fixture's own runtime.
class ReconcilerConfigTest : public ::testing::Test {
 protected:
  ReconcilerConfig config(fs::path data, fs::path cache) { return {"5s", std::move(data), std::move(cache), 3, "30s"}; }
  Result<void> validate(const ReconcilerConfig& c) { return testing::block_on(rt, c.validate()); }
  std::string failure(const ReconcilerConfig& c) {
    auto r = validate(c);
    // A check that passes gives "(valid)", so an EXPECT_EQ on an error text fails readably instead
    // of reading an error that is not there.
    return r ? "(valid)" : r.error().to_string();
  }

  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
};

TEST_F(ReconcilerConfigTest, SettingErrorsComeFirstAndTouchNothing) {
  struct Case {
    std::string interval;
    std::string timeout;
    std::size_t max_parallel;
    std::string expected;
  };
  const Case cases[] = {
      // Both durations broken: only the interval is reported.
      {"soon", "later", 3, "Configuration error: Invalid reconcile_interval 'soon': expected number at 0"},
      {"", "30s", 3, "Configuration error: Invalid reconcile_interval '': value was empty"},
      {"5s", "30", 3, "Configuration error: Invalid forced_shutdown_timeout '30': time unit needed, for example 30sec or 30ms"},
      {"5s", "30s", 0, "Configuration error: max_parallel_downloads must be greater than 0"},
  };
  // The cases share one temporary directory, so a directory created by any of them would show in
  // the checks below.
  for (const auto& c : cases) {
    ReconcilerConfig cfg{c.interval, tmp / "data", tmp / "cache", c.max_parallel, c.timeout};
    EXPECT_EQ(failure(cfg), c.expected);
    EXPECT_FALSE(fs::exists(tmp / "data"));
    EXPECT_FALSE(fs::exists(tmp / "cache"));
  }
}

TEST_F(ReconcilerConfigTest, CreatesMissingDirectoriesAndLeavesNoProbe) {
  // Two parents of the data directory are missing as well, so the whole path has to be created.
  auto cfg = config(tmp / "a" / "b" / "data", tmp / "cache");
  // The smallest limit that is accepted; 0 is refused in the test above.
  cfg.max_parallel_downloads = 1;
  ASSERT_TRUE(validate(cfg)) << failure(cfg);
  EXPECT_TRUE(fs::is_directory(cfg.data_dir));
  EXPECT_TRUE(fs::is_directory(cfg.cache_dir));
  EXPECT_TRUE(fs::is_empty(cfg.data_dir));
  EXPECT_TRUE(fs::is_empty(cfg.cache_dir));
}

// The second directory already exists when its turn comes, and both probes use the same place;
// neither may fail or leave a file.
TEST_F(ReconcilerConfigTest, SameDirectoryForDataAndCache) {
  auto cfg = config(tmp / "both", tmp / "both");
  EXPECT_TRUE(validate(cfg)) << failure(cfg);
  EXPECT_TRUE(fs::is_empty(tmp / "both"));
}

TEST_F(ReconcilerConfigTest, LeftoverProbeIsOverwrittenAndRemoved) {
  testing::write_file(tmp / "data" / ".brindle_test", "left over from a crash");
  auto cfg = config(tmp / "data", tmp / "cache");
  EXPECT_TRUE(validate(cfg)) << failure(cfg);
  EXPECT_FALSE(fs::exists(tmp / "data" / ".brindle_test"));
}

// The path exists, so the failure is reported by the write probe and not as a failed creation.
TEST_F(ReconcilerConfigTest, RegularFileAsDataDirectoryIsNotWritable) {
  testing::write_file(tmp / "data", "not a directory");
  auto cfg = config(tmp / "data", tmp / "cache");
  EXPECT_EQ(failure(cfg), "File system error at '" + (tmp / "data").string() +
                              "': Data directory is not writable: Not a directory (os error 20)");
  // The failed probe must not replace or change the file that stands there.
  EXPECT_EQ(testing::read_file(tmp / "data"), "not a directory");
  // The cache directory is created before the data directory is probed.
  EXPECT_TRUE(fs::is_directory(tmp / "cache"));
}

TEST_F(ReconcilerConfigTest, RegularFileAsCacheDirectoryIsNotWritable) {
  testing::write_file(tmp / "cache", "");
  auto cfg = config(tmp / "data", tmp / "cache");
  auto r = validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::FileSystem);
  EXPECT_EQ(r.error().path(), tmp / "cache");
  EXPECT_EQ(r.error().message(), "Cache directory is not writable: Not a directory (os error 20)");
  // The data directory was probed before the cache failed, and its probe is gone although the
  // check as a whole failed.
  EXPECT_TRUE(fs::is_empty(tmp / "data"));
}

TEST_F(ReconcilerConfigTest, DirectoryBelowAFileCannotBeCreated) {
  testing::write_file(tmp / "file", "");
  auto cfg = config(tmp / "file" / "data", tmp / "cache");
  auto r = validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path(), tmp / "file" / "data");
  // rfind from position 0 tests for a prefix; the system's own reason after it is left open.
  EXPECT_EQ(r.error().message().rfind("Failed to create data directory: ", 0), 0u) << r.error().message();
  // The data directory comes first, and its failure ends the check before the cache directory is
  // created.
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

// The path with quotes shows that they are escaped in the output, as \"x\".
TEST_F(ReconcilerConfigTest, DebugRendering) {
  ReconcilerConfig cfg{"5s", "/var/lib/brindle", "/var/cache/brindle \"x\"", 3, "30s"};
  EXPECT_EQ(fmt::format("{}", cfg),
            R"(ReconcilerConfig { reconcile_interval: "5s", data_dir: "/var/lib/brindle", )"
            R"(cache_dir: "/var/cache/brindle \"x\"", max_parallel_downloads: 3, forced_shutdown_timeout: "30s" })");
}

}  // namespace
}  // namespace brindle::reconciler
