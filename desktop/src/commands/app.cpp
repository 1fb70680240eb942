/*
 * Answers the page's questions about the application from values fixed when the table is built.
 * app_commands turns each field of the AppInfo into JSON once, and each handler then returns its
 * stored text.
 */
#include "commands/app.hpp"

#include <fstream>

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// The coroutine reads json through the closure, so the handler must outlive the task it returned.
CommandHandler answering(std::string json) {
  return [json = std::move(json)](CommandCall) -> runtime::Task<CommandAnswer> { co_return json; };
}

}  // namespace

std::optional<std::string> read_bundle_type(const std::filesystem::path& resource_dir) {
  std::ifstream in(resource_dir / kPackageKindFile);
  std::string kind;
  // Extraction skips white space and takes one word, so "deb\n" gives "deb"; a missing or blank
  // file fails here.
  if (!(in >> kind)) return std::nullopt;
  if (kind == "deb" || kind == "rpm" || kind == "appimage") return kind;
  return std::nullopt;
}

CommandTable app_commands(AppInfo info) {
  CommandTable table;
  table["plugin:app|identifier"] = answering(utils::json_quote(info.identifier));
  table["plugin:app|name"] = answering(utils::json_quote(info.name));
  table["plugin:app|version"] = answering(utils::json_quote(info.version));
  // Without a bundle type the answer is the bare JSON null, not a quoted string.
  table["plugin:app|bundle_type"] = answering(info.bundle_type ? utils::json_quote(*info.bundle_type) : "null");
  table["plugin:app|shell_version"] = answering(utils::json_quote(kShellVersion));
  return table;
}

}  // namespace brindle::desktop::shell
