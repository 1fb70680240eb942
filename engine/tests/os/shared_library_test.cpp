/*
 * Opens shared libraries at run time and binds their functions to typed pointers. Lookups that
 * fail do not stop the binding; complete() reports them together afterwards.
 */
#include "utils/os/shared_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace brindle::utils::os {
namespace {

TEST(SharedLibrary, BindsWhatTheLibraryHasAndNamesWhatItLacks) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  std::size_t (*length)(const char*) = nullptr;
  libc->bind(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(libc->complete());

  // Both lookups fail before complete() is asked, which shows that names are collected in binding
  // order and not just the first or last.
  void (*absent)() = nullptr;
  void (*also_absent)() = nullptr;
  libc->bind(absent, "brindle_no_such_function");
  libc->bind(also_absent, "brindle_nor_this");
  EXPECT_EQ(absent, nullptr);
  auto done = libc->complete();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "libc.so.6 lacks brindle_no_such_function, brindle_nor_this");
}

TEST(SharedLibrary, MissingLibraryIsTheLoadersError) {
  auto missing = SharedLibrary::open("libbrindle-absent.so.0");
  ASSERT_FALSE(missing);
  // The loader words its own message, so only the library's name is looked for.
  EXPECT_NE(missing.error().find("libbrindle-absent.so.0"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace brindle::utils::os
