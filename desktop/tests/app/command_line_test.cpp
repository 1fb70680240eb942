// The desktop application's command line: --help and --version answer
// before anything starts (the manual page is made from them); every other
// argument is left to the run, as before.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_line.hpp"

namespace brindle::desktop::app {
namespace {

using ::testing::HasSubstr;

TEST(DesktopCommandLineTest, VersionAndHelpAnswerAndTheRestRuns) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answer;  // nullopt: the application runs
  };
  const std::vector<Case> cases = {
      {{"--version"}, "brindle-desktop 1.0.1\n"},
      {{"--help"}, "Usage: brindle-desktop"},
      {{"-h"}, "--version"},
      {{}, std::nullopt},
      {{"--an-option-of-the-run"}, std::nullopt},
      {{"a-path"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = answer_command_line(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value()) << shown;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << shown;
    EXPECT_EQ(answer->code, 0) << shown;
    EXPECT_THAT(answer->text, HasSubstr(*c.answer)) << shown;
  }
}

}  // namespace
}  // namespace brindle::desktop::app
