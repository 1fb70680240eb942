/*
 * Checks the file that records a process id and port for the devtools, and the choice of the
 * runtime directory. write_discovery_file() must create it with mode 0600, and
 * read_discovery_file() returns the record only from a private file with the right schema and a
 * usable port; otherwise the error starts with the path. Two small classes change the umask or an
 * environment variable, which belong to the whole process, and put the old state back when their
 * scope ends.
 */
#include "devtools/discovery_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brindle::desktop::devtools {
namespace {

using brindle::testing::TempDir;

class ScopedUmask {
 public:
  // umask() returns the old mask while setting the new one, so a single call both saves and
  // changes it.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(DiscoveryFileTest, WrittenPrivateWhateverTheUmaskAndReadBack) {
  TempDir dir;
  // A mask of 0 takes no permission away, so the 0600 expected below has to come from the writer
  // itself.
  ScopedUmask open_umask(0);
  ASSERT_TRUE(write_discovery_file(dir.path(), {4321, 3033}));
  const auto path = dir / std::string(kDiscoveryFileName);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves only the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(brindle::testing::read_file(path), "{\"pid\":4321,\"port\":3033,\"schema\":\"brindle.devtools.v1\"}\n");
  auto record = read_discovery_file(path);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->pid, 4321);
  EXPECT_EQ(record->port, 3033);
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(DiscoveryFileTest, RefusesFilesItCannotTrust) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;  // after the path
  };
  const std::string not_a_record = " is not a brindle.devtools.v1 record";
  // Port 70000 does not fit into 16 bits and is refused like 0. The last case holds a valid
  // record, so its mode 0622 alone causes the refusal, and the message differs.
  const Case cases[] = {
      {"other schema", R"({"pid":1,"port":3033,"schema":"other"})", 0600, not_a_record},
      {"no port", R"({"pid":1,"schema":"brindle.devtools.v1"})", 0600, not_a_record},
      {"port zero", R"({"pid":1,"port":0,"schema":"brindle.devtools.v1"})", 0600, not_a_record},
      {"port too large", R"({"pid":1,"port":70000,"schema":"brindle.devtools.v1"})", 0600, not_a_record},
      {"not JSON", "port=3033", 0600, not_a_record},
      {"writable by others", R"({"pid":1,"port":3033,"schema":"brindle.devtools.v1"})", 0622,
       " is not a private file of this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "devtools.json";
    // The mode is set after writing, because chmod() ignores the umask and gives exactly the bits
    // of the case.
    brindle::testing::write_file(path, c.content);
    ::chmod(path.c_str(), c.mode);
    auto record = read_discovery_file(path);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), path.string() + c.error);
  }
}

TEST(DiscoveryFileTest, LinkIsNotFollowed) {
  TempDir dir;
  ASSERT_TRUE(write_discovery_file(dir.path(), {1, 3033}));
  const auto link = dir / "link.json";
  // The target is a valid private file, so the refusal can only be due to the link.
  std::filesystem::create_symlink(dir / std::string(kDiscoveryFileName), link);
  auto record = read_discovery_file(link);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), link.string() + " is not a private file of this user");
}

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, since the pointer from getenv() may not survive
    // setenv() or unsetenv().
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    // A variable that did not exist before is removed again, not left behind empty.
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(DiscoveryFileTest, RuntimeDirectoryOfTheSingleInstanceGuard) {
  ScopedVariable tmpdir("TMPDIR", "/var/tmp");
  // The user id in the name keeps users who share one temporary directory apart.
  const std::string fallback = "/var/tmp/com.qdx.brindle-" + std::to_string(::getuid());
  struct Case {
    const char* runtime_dir;
    std::string expected;
  };
  // An empty or relative value is treated like an unset one, and all three lead to the fallback.
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/com.qdx.brindle"},
      {"relative/dir", fallback},
      {"", fallback},
      {nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime_dir ? c.runtime_dir : "(unset)");
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(runtime_directory("com.qdx.brindle").string(), c.expected);
  }
}

}  // namespace
}  // namespace brindle::desktop::devtools
