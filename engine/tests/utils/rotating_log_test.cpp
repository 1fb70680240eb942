// The size-rotating log writer: the cut at a line's end (at the byte only
// inside a line), the numbered copies, and the framing of output into lines.
#include "utils/log/rotating_log.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

namespace fs = std::filesystem;

class RotatingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "brindle-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_ = dir_ / "stdout.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path copy(std::size_t n) const { return RotatingLogWriter::rotated_path(log_, n); }
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(RotatingLogTest, CutsAtExactLimit) {
  struct Case {
    std::string name;
    std::string existing;  // the file before the writer opens it
    std::uint64_t limit;
    std::vector<std::string> writes;
    std::vector<std::string> files;  // active file, then .1, .2, ...
  };
  const Case cases[] = {
      {"fits exactly", "", 10, {"0123456789"}, {"0123456789"}},
      {"10 bytes below the limit, a 20-byte line",
       std::string(20, 'e'),
       30,
       {"ABCDEFGHIJKLMNOPQRST"},
       {"KLMNOPQRST", std::string(20, 'e') + "ABCDEFGHIJ"}},
      {"at the limit, the next byte rotates", "", 4, {"abcd", "e"}, {"e", "abcd"}},
      {"one write over several files", "", 4, {"abcdefghij"}, {"ij", "efgh", "abcd"}},
      {"a file larger than the limit keeps its size",
       std::string(40, 'o'),
       30,
       {"new"},
       {"new", std::string(40, 'o')}},
      {"an empty write never rotates", std::string(40, 'o'), 30, {""}, {std::string(40, 'o')}},
      {"zero turns rotation off", std::string(40, 'o'), 0, {"more"}, {std::string(40, 'o') + "more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.existing.empty()) write_file(log_, c.existing);
    {
      RotatingLogWriter writer(log_, {c.limit, 5});
      ASSERT_TRUE(writer.is_open());
      EXPECT_EQ(writer.size(), c.existing.size());
      for (const auto& w : c.writes) ASSERT_TRUE(writer.write_all(w));
    }
    EXPECT_EQ(read(log_), c.files[0]);
    for (std::size_t n = 1; n < c.files.size(); ++n) EXPECT_EQ(read(copy(n)), c.files[n]) << n;
    EXPECT_EQ(files_in_dir(), c.files.size());
  }
}

TEST_F(RotatingLogTest, KeepsOnlyFiveCopies) {
  RotatingLogWriter writer(log_, {2, 5});
  for (char c = '0'; c <= '7'; ++c) ASSERT_TRUE(writer.write_all(std::string(2, c)));
  // Seven rotations: "00" and "11" are gone.
  EXPECT_EQ(read(log_), "77");
  EXPECT_EQ(read(copy(1)), "66");
  EXPECT_EQ(read(copy(2)), "55");
  EXPECT_EQ(read(copy(3)), "44");
  EXPECT_EQ(read(copy(4)), "33");
  EXPECT_EQ(read(copy(5)), "22");
  EXPECT_FALSE(fs::exists(copy(6)));
  EXPECT_EQ(files_in_dir(), 6u);
}

TEST_F(RotatingLogTest, AppendsToEarlierRun) {
  write_file(log_, "earlier run\n");
  {
    RotatingLogWriter writer(log_, {});
    ASSERT_TRUE(writer.write_all("this run\n"));
  }
  EXPECT_EQ(read(log_), "earlier run\nthis run\n");
}

// A service's children inherit the umask, so it cannot keep logs private.
TEST_F(RotatingLogTest, NewAndRotatedFilesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t umask : {mode_t{0}, mode_t{027}}) {
    std::filesystem::remove(log_);
    std::filesystem::remove(RotatingLogWriter::rotated_path(log_, 1));
    mode_t old = ::umask(umask);
    {
      RotatingLogWriter writer(log_, {8, 2});
      EXPECT_TRUE(writer.write_all("0123456789abcdef"));  // rotates: the fresh file too
    }
    ::umask(old);
    for (const auto& path : {log_, RotatingLogWriter::rotated_path(log_, 1)}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path << " umask " << umask;
    }
  }
}

TEST_F(RotatingLogTest, UnopenableFileDiscardsSilently) {
  RotatingLogWriter writer(dir_ / "missing-dir" / "stdout.log", {4, 5});
  EXPECT_FALSE(writer.is_open());
  EXPECT_TRUE(writer.write_all("dropped, and more than the limit"));
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(RotatingLogTest, RotationFailureIsReported) {
  // Copy 4 cannot move onto a non-empty directory at copy 5.
  write_file(copy(4), "4");
  fs::create_directories(copy(5) / "blocker");
  RotatingLogWriter writer(log_, {4, 5});
  auto out = writer.write_all("abcdef");
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().to_string().empty());
  // The bytes up to the limit are kept, and the writer still works on them.
  EXPECT_EQ(read(log_), "abcd");
  EXPECT_TRUE(writer.is_open());
  EXPECT_EQ(writer.size(), 4u);
}

TEST_F(RotatingLogTest, FramesOutputIntoLines) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string logged;
  };
  const Case cases[] = {
      {"CR LF and no final ending", {"a\r\nb"}, "a\nb\n"},
      {"empty lines stay", {"\n\nx\n"}, "\n\nx\n"},
      {"a line across chunks", {"ab", "c", "d\ne"}, "abcd\ne\n"},
      {"CR LF across chunks", {"a\r", "\nb\n"}, "a\nb\n"},
      {"a lone CR is text", {"a\rb\n"}, "a\rb\n"},
      {"CR at the end of the stream", {"x\r"}, "x\r\n"},
      {"bytes that are not UTF-8", {"\xFF\xFE\n\xC3"}, "\xFF\xFE\n\xC3\n"},
      {"nothing", {}, ""},
      {"ends with its line ending", {"done\n"}, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    LogLineWriter lines(RotatingLogWriter(log_, {}));
    for (const auto& chunk : c.chunks) ASSERT_TRUE(lines.write(chunk));
    ASSERT_TRUE(lines.finish());
    EXPECT_EQ(read(log_), c.logged);
  }
}

// Output that never ends a line used to wait in memory, all of it, for a
// line ending that never came.
TEST_F(RotatingLogTest, LineWithoutEndingPastTheLimitIsWrittenAsItIs) {
  constexpr std::size_t kLimit = LogLineWriter::kMaxPendingLine;
  LogLineWriter lines(RotatingLogWriter(log_, {}));
  const std::string part(kLimit, 'p');
  ASSERT_TRUE(lines.write(part));
  EXPECT_EQ(read(log_), "");  // up to the limit, it waits for its ending
  ASSERT_TRUE(lines.write("q"));
  EXPECT_EQ(read(log_), part + "q");  // no line ending added
  // A "\r" that may begin a "\r\n" waits with what follows.
  ASSERT_TRUE(lines.write(part + "\r"));
  EXPECT_EQ(read(log_), part + "q" + part);
  ASSERT_TRUE(lines.write("\nnext"));
  ASSERT_TRUE(lines.finish());
  EXPECT_EQ(read(log_), part + "q" + part + "\nnext\n");
}

// Files rotated at exactly the limit, so that the line there began in one
// file and ended in the next.
TEST_F(RotatingLogTest, RotationNeverCutsALineInTwo) {
  struct Case {
    std::string name;
    std::string existing;
    std::uint64_t limit;
    std::vector<std::string> writes;  // through the line framing
    std::vector<std::string> files;   // active file, then .1, .2, ...
  };
  const std::string earlier = std::string(19, 'e') + "\n";
  const Case cases[] = {
      {"a line that does not fit goes whole to a fresh file",
       earlier,
       30,
       {"0123456789012345678\r\n"},
       {"0123456789012345678\n", earlier}},
      {"a write of several lines is cut after the last one that fits",
       "",
       10,
       {"aaa\nbbb\nccc\nddd\n"},
       {"ccc\nddd\n", "aaa\nbbb\n"}},
      {"a line that fills the file exactly stays in it", "", 8, {"aaaaaaa\n", "b\n"}, {"b\n", "aaaaaaa\n"}},
      {"a line longer than a file is cut at the limit", "", 4, {"abcdefghij\n"}, {"ij\n", "efgh", "abcd"}},
      {"an earlier run's unended line is ended in its file", "abc", 6, {"defgh\n"}, {"defgh\n", "abc\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.existing.empty()) write_file(log_, c.existing);
    {
      LogLineWriter lines(RotatingLogWriter(log_, {c.limit, 5}));
      for (const auto& w : c.writes) ASSERT_TRUE(lines.write(w));
    }
    EXPECT_EQ(read(log_), c.files[0]);
    for (std::size_t n = 1; n < c.files.size(); ++n) EXPECT_EQ(read(copy(n)), c.files[n]) << n;
    EXPECT_EQ(files_in_dir(), c.files.size());
  }
}

// A relay that met a full disk left its last line unterminated, and the next
// run's relay appended its first line to it: "p01 57 569 1797p01 1041 1".
TEST_F(RotatingLogTest, LineAfterAnUnterminatedLineIsNeverGluedToIt) {
  struct Case {
    std::string name;
    std::string before;
    std::string logged;
  };
  const Case cases[] = {
      {"an earlier run's torn line", "p01 57 569 1797", "p01 57 569 1797\np01 1041 1\n"},
      {"an earlier run's whole lines", "p01 57 569 1\n", "p01 57 569 1\np01 1041 1\n"},
      {"an empty file", "", "p01 1041 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_, c.before);
    LogLineWriter lines(RotatingLogWriter(log_, {}));
    ASSERT_TRUE(lines.write("p01 1041 1\n"));
    EXPECT_EQ(read(log_), c.logged);
  }
}

}  // namespace
}  // namespace brindle::utils
