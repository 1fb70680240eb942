#include "utils/os/platform.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

TEST(PlatformTest, DetectsLinuxAmd64) {
  auto p = Platform::detect();
  EXPECT_EQ(p.os, "linux");
  EXPECT_EQ(p.arch, "amd64");
  EXPECT_EQ(p.as_string(), "linux-amd64");
  EXPECT_EQ(Platform::detect(), p);
  EXPECT_NE((Platform{"linux", "arm64"}), p);
}

}  // namespace
}  // namespace brindle::utils
