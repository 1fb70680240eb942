#pragma once
// Reading a command's argument object: camel-case members, unknown ones
// ignored; a missing or mistyped one answers
// "invalid args `<member>` for command `<command>`: <reason>". Members of
// the options object are named "options.<member>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "shell/commands.hpp"
#include "utils/formats/value.hpp"

namespace brindle::desktop::shell {

inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingMember = "required member is missing";
inline constexpr std::string_view kExpectedText = "expected a string";
inline constexpr std::string_view kExpectedBool = "expected a boolean";
inline constexpr std::string_view kExpectedUnsigned = "expected a non-negative integer";
inline constexpr std::string_view kExpectedInteger = "expected an integer";
inline constexpr std::string_view kExpectedTexts = "expected a list of strings";
inline constexpr std::string_view kExpectedObject = "expected an object";
inline constexpr std::string_view kRepeatedMember = "member given more than once";

template <class T>
using ArgResult = error::Expected<T, std::string>;

// The member `name` of an object, or null. Every reader of a command's
// arguments (the authority's scope and the handlers) finds members here;
// arguments that repeat a name never get this far.
const utils::Value* member_value(const utils::Value& object, std::string_view name);

// The dotted name ("options.items[0].id") of the first member whose name
// its object repeats, at any depth, or nothing.
std::optional<std::string> repeated_member(const utils::Value& value);

class CommandArgs {
 public:
  explicit CommandArgs(const CommandCall& call);
  CommandArgs(std::string_view key, const utils::Value& args);

  // The command's name, without its kind ("read_file").
  const std::string& command() const { return command_; }
  std::string invalid(std::string_view member, std::string_view reason) const;

  // The member, or null when it is absent (or null); fails when an object
  // on its way is not one.
  ArgResult<const utils::Value*> find(std::string_view member) const;

  ArgResult<std::string> text(std::string_view member) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view member) const;
  ArgResult<std::uint64_t> unsigned_number(std::string_view member) const;
  ArgResult<std::optional<std::uint64_t>> optional_unsigned(std::string_view member) const;
  ArgResult<std::int64_t> integer(std::string_view member) const;
  ArgResult<bool> flag(std::string_view member, bool absent) const;
  // A list of strings; a single string counts as a list of one.
  ArgResult<std::vector<std::string>> texts(std::string_view member) const;
  ArgResult<std::uint64_t> rid() const { return unsigned_number("rid"); }

 private:
  const utils::Value* args_;
  std::string command_;
};

// A value as compact JSON.
std::string value_json(const utils::Value& value);

}  // namespace brindle::desktop::shell
