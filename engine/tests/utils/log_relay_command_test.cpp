// The log relay's command line: what the engine writes, the relay reads back
// whole; anything else it refuses rather than logging somewhere unexpected.
#include "utils/log/log_relay_command.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

std::optional<LogRelayCommand> parse(const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const auto& a : args) pointers.push_back(a.c_str());
  return parse_log_relay_arguments(pointers);
}

TEST(LogRelayCommand, ReadsBackWhatTheEngineWrites) {
  const LogRelayCommand command{"/data/services/web/stdout.log", "/data/services/web/my logs/stderr.log",
                                {10485760, 5}};
  EXPECT_EQ(parse(log_relay_arguments(command)), command);
}

TEST(LogRelayCommand, RefusesOtherCommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"a path missing", {"10", "5", "/a.log"}},
      {"one too many", {"10", "5", "/a.log", "/b.log", "/c.log"}},
      {"size not a number", {"10M", "5", "/a.log", "/b.log"}},
      {"negative count", {"10", "-1", "/a.log", "/b.log"}},
      {"empty path", {"10", "5", "", "/b.log"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.args)) << c.name;
}

}  // namespace
}  // namespace brindle::utils
