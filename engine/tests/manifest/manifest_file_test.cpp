// Loading a manifest from a file.
#include <gtest/gtest.h>

#include <fstream>

#include "manifest/manifest.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace brindle::manifest {
namespace {

class ManifestFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = ::testing::TempDir() + "manifest_file_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    paths_.push_back(path);
    return path;
  }
  Result<Manifest> load(const std::string& path) {
    auto joined = rt_.block_on(Manifest::from_file(path));
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }
  void TearDown() override {
    for (const auto& p : paths_) std::remove(p.c_str());
  }
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 1}};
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
