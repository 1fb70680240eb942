/*
 * Turns the page's dialog commands into native dialogs and their results into JSON. Each handler
 * fixes the buttons or the mode and passes the call to message_box or choose, which check the
 * arguments before any dialog opens, then wait for the user. Message boxes answer true or false;
 * file choosers answer null, a path or a list of paths.
 */
#include "commands/dialog.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/command_args.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/dialog.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// Declares name as the result of expr and ends the coroutine with its error on failure. The name
// stays a result, so later uses dereference it. It expands to several statements and must stand in
// a braced block.
#define BRINDLE_TRY_ARG(name, expr) \
  auto name = (expr);               \
  if (!name) co_return error::unexpected(std::move(name.error()))

// A dialog without a title of its own carries the application's name.
std::string title_of(const CommandCall& call, std::optional<std::string> given) {
  // A title that is given but empty is kept; only an absent one is replaced.
  if (given) return std::move(*given);
  return call.app ? call.app->context.product_name : std::string();
}

// An absent kind means info, while an unknown word is refused instead of being shown as info.
ArgResult<MessageKind> message_kind(const CommandArgs& args) {
  auto kind = args.optional_text("kind");
  if (!kind) return error::unexpected(std::move(kind.error()));
  if (!*kind || **kind == "info") return MessageKind::Info;
  if (**kind == "warning") return MessageKind::Warning;
  if (**kind == "error") return MessageKind::Error;
  return error::unexpected(args.invalid("kind", kExpectedMessageKind));
}

// No filters at all is valid and gives an empty list. Otherwise one bad item fails the whole
// argument: {"name": "Images", "extensions": ["png"]} passes, and the same object without its name
// does not.
ArgResult<std::vector<FileFilter>> filters_of(const CommandArgs& args) {
  auto found = args.find("filters");
  if (!found) return error::unexpected(std::move(found.error()));
  std::vector<FileFilter> filters;
  if (*found == nullptr) return filters;
  const auto invalid = [&args] { return error::unexpected(args.invalid("filters", kExpectedFilters)); };
  if ((*found)->kind != utils::ValueKind::Array) return invalid();
  for (const auto& item : (*found)->items) {
    if (item.kind != utils::ValueKind::Object) return invalid();
    FileFilter filter;
    bool named = false;
    bool listed = false;
    // Other members are ignored, and so is a name or extensions of the wrong type; its flag then
    // stays false and the item is refused below. An empty extensions list still counts as listed.
    for (const auto& member : item.members) {
      if (member.key.text == "name" && member.value.kind == utils::ValueKind::String) {
        filter.name = member.value.text;
        named = true;
      } else if (member.key.text == "extensions" && member.value.kind == utils::ValueKind::Array) {
        for (const auto& extension : member.value.items) {
          if (extension.kind != utils::ValueKind::String) return invalid();
          filter.extensions.push_back(extension.text);
        }
        listed = true;
      }
    }
    if (!named || !listed) return invalid();
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The call is taken by value, so that the coroutine owns it while the dialog is open.
runtime::Task<CommandAnswer> message_box(CommandCall call, MessageButtons buttons) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(message, args.text("message"));
  BRINDLE_TRY_ARG(title, args.optional_text("title"));
  BRINDLE_TRY_ARG(kind, message_kind(args));
  MessageDialog dialog{.title = title_of(call, std::move(*title)),
                       .message = std::move(*message),
                       .kind = *kind,
                       .buttons = buttons};
  const bool yes = co_await ask(std::move(dialog));
  co_return std::string(yes ? "true" : "false");
}

runtime::Task<CommandAnswer> choose(CommandCall call, FileDialog::Mode mode) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(title, args.optional_text("title"));
  BRINDLE_TRY_ARG(default_path, args.optional_text("defaultPath"));
  BRINDLE_TRY_ARG(filters, filters_of(args));
  FileDialog dialog{.mode = mode,
                    .title = title_of(call, std::move(*title)),
                    .default_path = std::move(*default_path),
                    .filters = std::move(*filters)};
  // Only the open mode reads these two flags, so a save request that carries them is neither
  // refused nor changed by them.
  if (mode == FileDialog::Mode::Open) {
    BRINDLE_TRY_ARG(directory, args.flag("directory", false));
    BRINDLE_TRY_ARG(multiple, args.flag("multiple", false));
    dialog.directory = *directory;
    dialog.multiple = *multiple;
  }
  // Copied out because the dialog is moved into choose_files, while the shape of the answer still
  // depends on it.
  const bool multiple = dialog.multiple;
  auto chosen = co_await choose_files(std::move(dialog));
  // No result and an empty selection both answer null, even when a list was asked for.
  if (!chosen || chosen->empty()) co_return std::string("null");
  utils::JsonWriter out;
  // The shape follows the request, not the number of files: one chosen file gives ["/a"] with
  // multiple set and "/a" without.
  if (multiple) {
    out.begin_array();
    for (const auto& path : *chosen) out.string(path);
    out.end_array();
  } else {
    out.string(chosen->front());
  }
  co_return out.take();
}

#undef BRINDLE_TRY_ARG

}  // namespace

CommandTable dialog_commands() {
  CommandTable table;
  table["plugin:dialog|message"] = [](CommandCall call) { return message_box(std::move(call), MessageButtons::Ok); };
  table["plugin:dialog|ask"] = [](CommandCall call) { return message_box(std::move(call), MessageButtons::YesNo); };
  // Differs from ask only in its buttons; the answer is true or false here too.
  table["plugin:dialog|confirm"] = [](CommandCall call) {
    return message_box(std::move(call), MessageButtons::OkCancel);
  };
  table["plugin:dialog|open"] = [](CommandCall call) { return choose(std::move(call), FileDialog::Mode::Open); };
  table["plugin:dialog|save"] = [](CommandCall call) { return choose(std::move(call), FileDialog::Mode::Save); };
  return table;
}

}  // namespace brindle::desktop::shell
