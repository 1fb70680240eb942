#pragma once
// brindle-harness: engine operations as subcommands, for tests. A command
// prints its result as JSON on stdout and exits 0, or prints the error's text
// on stderr and exits 1. Each source file registers its own commands.
#include <functional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace brindle::harness {

using CommandSetup = std::function<void(CLI::App&)>;

// Called from a static initialiser in each command file.
bool add_commands(CommandSetup setup);

// A command group such as "manifest" that several files add subcommands to:
// the existing one, or a new one that requires a subcommand.
CLI::App& command_group(CLI::App& app, const std::string& name, const std::string& description);

// Print a JSON text on stdout and exit 0.
[[noreturn]] void succeed(std::string_view json);
// Print an error text on stderr and exit 1.
[[noreturn]] void fail(std::string_view message);

// A JSON string literal of the text.
std::string json_string(std::string_view text);

// Reads a whole file; exits through fail() when it cannot.
std::string read_file_or_fail(const std::string& path);

}  // namespace brindle::harness
