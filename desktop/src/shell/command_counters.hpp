#pragma once
// The command channel's counters, process-wide: every call the page made,
// by kind, and those refused. Read from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brindle::desktop::shell {

struct CommandCounts {
  std::uint64_t calls_total = 0;
  std::uint64_t refusals_total = 0;
  // By kind: "plugin:fs|read_file" counts for "fs"; an application command
  // for its own name.
  std::map<std::string, std::uint64_t> calls;
};

std::string_view command_kind(std::string_view key);

void count_command_call(std::string_view key, bool refused);
CommandCounts command_counts();

}  // namespace brindle::desktop::shell
