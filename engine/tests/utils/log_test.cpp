// The console line: escaped outside text, one writer however often enabled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"
#include "utils/log/log.hpp"

namespace brindle::log {
namespace {

// An endpoint holding CR/LF once put "Host: evil" on a line of its own.
TEST(LogLineTest, ControlCharactersInMessagesAndFieldsAreEscaped) {
  struct Case {
    std::string message;
    std::string field_value;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "v", "INFO t: plain k=v"},
      {"GET /\r\nHost: evil", "a\nb", "INFO t: GET /\\r\\nHost: evil k=a\\nb"},
      {"\x1b[31mred\x1b[0m", "\t", "INFO t: \\x1b[31mred\\x1b[0m k=\\t"},
      {std::string("nul\0bel\x07", 8), "del\x7f", "INFO t: nul\\x00bel\\x07 k=del\\x7f"},
      // C1 controls escaped; other UTF-8 text left as it is.
      {"csi\xC2\x9B" "2J", "caf\xC3\xA9 \xC2\xA0", "INFO t: csi\\u{009b}2J k=caf\xC3\xA9 \xC2\xA0"},
  };
  for (const auto& c : cases) {
    const Event event{Level::Info, "t", c.message, {Field{"k", c.field_value}}};
    EXPECT_EQ(format_line(event), c.line);
  }
}

// Each harness command enabled the console again and printed every line twice.
TEST(LogConsoleTest, EnablingTwiceWritesEachLineOnce) {
  testing::TempDir tmp;
  const auto path = tmp / "stderr";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  enable_console(Level::Info);
  enable_console(Level::Info);
  info("brindle::test", "once");
  debug("brindle::test", "hidden");
  enable_console(Level::Debug);
  debug("brindle::test", "detail");
  enable_console(Level::Info);  // never less detail than asked for before
  debug("brindle::test", "still");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(testing::read_file(path),
            "INFO brindle::test: once\nDEBUG brindle::test: detail\nDEBUG brindle::test: still\n");
}

}  // namespace
}  // namespace brindle::log
