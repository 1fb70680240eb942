#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "harness.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"

namespace brindle::harness {
namespace {
std::vector<CommandSetup>& registry() {
  static std::vector<CommandSetup> commands;
  return commands;
}
}  // namespace

bool add_commands(CommandSetup setup) {
  registry().push_back(std::move(setup));
  return true;
}

CLI::App& command_group(CLI::App& app, const std::string& name, const std::string& description) {
  for (auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return *sub;
  }
  auto* group = app.add_subcommand(name, description);
  group->require_subcommand(1);
  return *group;
}

void succeed(std::string_view json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void fail(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string json_string(std::string_view text) { return utils::json_quote(text); }

std::string read_file_or_fail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace brindle::harness

int main(int argc, char** argv) {
  CLI::App app{"brindle-harness: engine operations for tests"};
  app.require_subcommand(1);
  bool debug = false;
  app.add_flag("--debug", debug, "show debug log lines");
  for (auto& setup : brindle::harness::registry()) setup(app);
  app.parse_complete_callback([&] {
    brindle::log::enable_console(debug ? brindle::log::Level::Debug : brindle::log::Level::Info);
  });
  CLI11_PARSE(app, argc, argv);
  return 0;
}
