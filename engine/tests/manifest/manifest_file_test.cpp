// Loading a manifest from a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manifest/manifest.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/os/read_file.hpp"

namespace brindle::manifest {
namespace {

class ManifestFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (tmp_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    paths_.push_back(path);
    return path;
  }
  std::string make(const std::string& name, auto create) {
    std::string path = (tmp_ / name).string();
    std::filesystem::remove_all(path);
    create(path);
    paths_.push_back(path);
    return path;
  }
  Result<Manifest> load(const std::string& path) {
    auto joined = rt_.block_on(Manifest::from_file(path));
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }
  void TearDown() override {
    for (const auto& p : paths_) std::filesystem::remove_all(p);
  }
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 1}};
  // A directory of its own: two checkouts' runs on one machine share the
  // test temporary directory.
  brindle::testing::TempDir tmp_;
  std::vector<std::string> paths_;
};

TEST_F(ManifestFileTest, SourceIsThePathAsGiven) {
  testing::LogCapture logs;
  auto path = write("m.json", R"({"version":"1","services":{},"source":"x"})");
  auto m = load(path);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->source, path);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from file: " + path));
}

TEST_F(ManifestFileTest, UnreadableFilesAreFileSystemErrors) {
  struct Case {
    std::string path;
    std::string detail;
  };
  const Case cases[] = {
      {::testing::TempDir() + "manifest_file_missing.json", "No such file or directory (os error 2)"},
      {write("latin1.yaml", "version: \"caf\xe9\"\nservices: {}\n"), "stream did not contain valid UTF-8"},
      // A directory once threw out of the reader; a FIFO blocked it and
      // /dev/zero grew its buffer without bound.
      {make("dir", [](const std::string& p) { std::filesystem::create_directory(p); }),
       "Is a directory (os error 21)"},
      {make("fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       std::string(utils::os::kNotRegularFile)},
      {"/dev/zero", std::string(utils::os::kNotRegularFile)},
      {make("huge.json",
            [](const std::string& p) {
              std::ofstream(p) << "{}";
              std::filesystem::resize_file(p, kMaxManifestBytes + 1);
            }),
       utils::os::file_too_large(kMaxManifestBytes)},
  };
  for (const auto& c : cases) {
    auto m = load(c.path);
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().kind(), BrindleError::Kind::FileSystem);
    EXPECT_EQ(m.error().to_string(),
              "File system error at '" + c.path + "': Failed to read manifest file: " + c.detail);
  }
}

TEST_F(ManifestFileTest, ParseAndValidationErrorsPassThrough) {
  auto m = load(write("bad.json", R"({"version":"","services":{}})"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Manifest error: Manifest version cannot be empty");
}

}  // namespace
}  // namespace brindle::manifest
