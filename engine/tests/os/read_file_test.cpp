// The whole-file reader's size cap and file types.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "utils/os/read_file.hpp"

namespace brindle::utils::os {
namespace {

// The cap is inclusive: 4 bytes pass a cap of 4 and 5 do not, and an empty file passes even a cap
// of 0. Content over the cap is an error, never a shortened text.
TEST(ReadWholeFileTest, SizeCap) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::size_t max_bytes;
    bool reads;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abcd", 4, true},
      {"abcde", 4, false},
      {std::string(40000, 'x'), 40000, true},
      {std::string(40001, 'x'), 40000, false},
  };
  for (const auto& c : cases) {
    auto path = dir / "file";
    testing::write_file(path, c.content);
    auto text = read_whole_file(path, c.max_bytes);
    ASSERT_EQ(text.has_value(), c.reads) << c.content.size() << " bytes, cap " << c.max_bytes;
    if (c.reads) {
      EXPECT_EQ(*text, c.content);
    } else {
      EXPECT_EQ(text.error().to_string(), file_too_large(c.max_bytes));
    }
  }
}

// Files of /proc state a size of 0 and hold more: the cap still holds.
TEST(ReadWholeFileTest, CapHoldsWhenTheStatedSizeIsWrong) {
  // The generous cap of 1 MiB shows that the file really holds more than 16 bytes; without that,
  // the refusal below would prove nothing.
  auto whole = read_whole_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_GT(whole->size(), 16u);
  auto capped = read_whole_file("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), file_too_large(16));
}

TEST(ReadWholeFileTest, OnlyRegularFiles) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  // A directory and a missing path give the system's error text. /dev/null opens and reads without
  // error, so only a check of the file type can refuse it; otherwise it would pass as an empty
  // file.
  const Case cases[] = {
      {dir.path().string(), "Is a directory (os error 21)"},
      {(dir / "missing").string(), "No such file or directory (os error 2)"},
      {"/dev/null", std::string(kNotRegularFile)},
  };
  for (const auto& c : cases) {
    auto text = read_whole_file(c.path, 1024);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().to_string(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace brindle::utils::os
