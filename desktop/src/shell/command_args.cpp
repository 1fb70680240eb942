/*
 * Looks up members of a command's argument object by dotted name and converts them to C++ types,
 * or answers with an error text. The typed readers rest on find, which tells three outcomes apart:
 * an error, a null pointer for an absent member, and the value itself, whose kind the reader then
 * checks. The integer readers share integral for numbers that arrive in another representation.
 * repeated_member and value_json work without a CommandArgs and walk a whole value recursively.
 */
#include "shell/command_args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// The value as a signed 64-bit integer, or nothing when it has no exact one: 5.0 gives 5, while
// 2.5, a string or a boolean gives nothing.
std::optional<std::int64_t> integral(const utils::Value& value) {
  switch (value.kind) {
    case utils::ValueKind::Unsigned:
      // Casting a larger value would turn it negative: 9223372036854775808 is one past the maximum
      // and is refused.
      if (value.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(value.unsigned_value);
    case utils::ValueKind::Signed: return value.signed_value;
    case utils::ValueKind::Float:
      // JavaScript has one number type: 5 may arrive as 5.0.
      if (std::trunc(value.float_value) != value.float_value || std::abs(value.float_value) > 9007199254740992.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value.float_value);
    default: return std::nullopt;
  }
}

// Recurses as deep as the value nests and writes members in their stored order.
void write_value(utils::JsonWriter& out, const utils::Value& value) {
  switch (value.kind) {
    case utils::ValueKind::Null: out.null(); break;
    case utils::ValueKind::Bool: out.boolean(value.boolean); break;
    case utils::ValueKind::Unsigned: out.number(value.unsigned_value); break;
    case utils::ValueKind::Signed: out.number(value.signed_value); break;
    case utils::ValueKind::Float: out.f64(value.float_value); break;
    case utils::ValueKind::String: out.string(value.text); break;
    case utils::ValueKind::Array:
      out.begin_array();
      for (const auto& item : value.items) write_value(out, item);
      out.end_array();
      break;
    case utils::ValueKind::Object:
      out.begin_object();
      for (const auto& member : value.members) {
        out.key(member.key.text);
        write_value(out, member.value);
      }
      out.end_object();
      break;
  }
}

// `at` is the dotted name of `value`, empty at the root. In
// {"options":{"items":[{"id":1,"id":2}]}} it grows from "options" to "options.items" to
// "options.items[0]", and the answer is "options.items[0].id". An object's own names are checked
// before its members' values, so an outer repeat is reported ahead of a nested one.
std::optional<std::string> repeated_member_below(const utils::Value& value, const std::string& at) {
  if (value.kind == utils::ValueKind::Array) {
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (auto found = repeated_member_below(value.items[i], fmt::format("{}[{}]", at, i))) return found;
    }
    return std::nullopt;
  }
  if (value.kind != utils::ValueKind::Object) return std::nullopt;
  // Sorted names: a large object costs n log n, never n squared.
  std::vector<std::string_view> names;
  names.reserve(value.members.size());
  for (const auto& member : value.members) names.push_back(member.key.text);
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal names side by side. With several repeated names, the lowest in sort order
  // is the one reported.
  if (auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end()) {
    return at.empty() ? std::string(*twice) : fmt::format("{}.{}", at, *twice);
  }
  for (const auto& member : value.members) {
    auto name = at.empty() ? member.key.text : fmt::format("{}.{}", at, member.key.text);
    if (auto found = repeated_member_below(member.value, name)) return found;
  }
  return std::nullopt;
}

}  // namespace

// The first match wins, and a member holding null is still returned. The pointer leads into
// `object`, so it is valid only while that object lives unchanged.
const utils::Value* member_value(const utils::Value& object, std::string_view name) {
  if (object.kind != utils::ValueKind::Object) return nullptr;
  for (const auto& member : object.members) {
    if (member.key.text == name) return &member.value;
  }
  return nullptr;
}

std::optional<std::string> repeated_member(const utils::Value& value) { return repeated_member_below(value, {}); }

CommandArgs::CommandArgs(const CommandCall& call) : CommandArgs(call.key, call.args) {}

// Keeps a pointer to `args`, not a copy: the arguments must outlive this reader. The command name
// is what follows the bar, "read_file" for "plugin:fs|read_file", or the whole key when there is
// no bar.
CommandArgs::CommandArgs(std::string_view key, const utils::Value& args) : args_(&args) {
  auto bar = key.find('|');
  command_ = std::string(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

std::string CommandArgs::invalid(std::string_view member, std::string_view reason) const {
  return fmt::format(kInvalidArgs, member, command_, reason);
}

// Walks one dotted part per turn. For "options.id" the first turn looks up "options" and moves
// start to 8, and the second looks up "id" inside it. A member whose own name contains a dot
// cannot be reached this way.
ArgResult<const utils::Value*> CommandArgs::find(std::string_view member) const {
  const utils::Value* at = args_;
  std::size_t start = 0;
  for (;;) {
    auto dot = member.find('.', start);
    auto name = member.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (at->kind != utils::ValueKind::Object) {
      // Names the part that should have been an object: if "options" holds 5, start is 8 and the
      // first 7 characters, "options", are reported. The name is empty when the arguments
      // themselves are not an object.
      return error::unexpected(invalid(member.substr(0, start == 0 ? 0 : start - 1), kExpectedObject));
    }
    at = member_value(*at, name);
    // An absent or null part on the way ends the walk as absent, not as an error, so "options.id"
    // is simply missing when "options" is null.
    if (at == nullptr || at->is_null()) return static_cast<const utils::Value*>(nullptr);
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view member) const {
  auto found = find(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::optional<std::string>();
  if ((*found)->kind != utils::ValueKind::String) return error::unexpected(invalid(member, kExpectedText));
  return std::optional<std::string>((*found)->text);
}

ArgResult<std::string> CommandArgs::text(std::string_view member) const {
  auto found = optional_text(member);
  if (!found) return error::unexpected(std::move(found.error()));
  // An explicit null lands here too, since find treats it as absent.
  if (!*found) return error::unexpected(invalid(member, kMissingMember));
  return std::move(**found);
}

ArgResult<std::optional<std::uint64_t>> CommandArgs::optional_unsigned(std::string_view member) const {
  auto found = find(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::optional<std::uint64_t>();
  // Taken directly, because integral would refuse the upper half of the unsigned range.
  if ((*found)->kind == utils::ValueKind::Unsigned) return std::optional<std::uint64_t>((*found)->unsigned_value);
  auto number = integral(**found);
  // Signed and float values end up here: 3.0 is accepted as 3, while -1 and 2.5 are refused.
  if (!number || *number < 0) return error::unexpected(invalid(member, kExpectedUnsigned));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*number));
}

ArgResult<std::uint64_t> CommandArgs::unsigned_number(std::string_view member) const {
  auto found = optional_unsigned(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (!*found) return error::unexpected(invalid(member, kMissingMember));
  return **found;
}

ArgResult<std::int64_t> CommandArgs::integer(std::string_view member) const {
  auto found = find(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (*found == nullptr) return error::unexpected(invalid(member, kMissingMember));
  auto number = integral(**found);
  if (!number) return error::unexpected(invalid(member, kExpectedInteger));
  return *number;
}

ArgResult<bool> CommandArgs::flag(std::string_view member, bool absent) const {
  auto found = find(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (*found == nullptr) return absent;
  // No conversion from other kinds: 0 or "true" is an error, not a boolean.
  if ((*found)->kind != utils::ValueKind::Bool) return error::unexpected(invalid(member, kExpectedBool));
  return (*found)->boolean;
}

ArgResult<std::vector<std::string>> CommandArgs::texts(std::string_view member) const {
  auto found = find(member);
  if (!found) return error::unexpected(std::move(found.error()));
  if (*found == nullptr) return error::unexpected(invalid(member, kMissingMember));
  const auto& value = **found;
  if (value.kind == utils::ValueKind::String) return std::vector<std::string>{value.text};
  if (value.kind != utils::ValueKind::Array) return error::unexpected(invalid(member, kExpectedTexts));
  std::vector<std::string> out;
  for (const auto& item : value.items) {
    // One item that is not a string, null included, fails the whole list, and the error names the
    // list rather than the item. An empty array passes and gives an empty list.
    if (item.kind != utils::ValueKind::String) return error::unexpected(invalid(member, kExpectedTexts));
    out.push_back(item.text);
  }
  return out;
}

std::string value_json(const utils::Value& value) {
  utils::JsonWriter out;
  write_value(out, value);
  return out.take();
}

}  // namespace brindle::desktop::shell
