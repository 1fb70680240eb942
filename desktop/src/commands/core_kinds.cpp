/*
 * Joins the path, application, event and resource commands into one table. The package kind is
 * read from the resource directory here, once, so a later change to that file does not show in the
 * answers.
 */
#include "commands/core_kinds.hpp"

#include "commands/app.hpp"
#include "commands/event.hpp"
#include "commands/path.hpp"
#include "commands/resources.hpp"

namespace brindle::desktop::shell {

CommandTable core_kind_commands(const ShellContext& context, const std::filesystem::path& resource_dir,
                                std::shared_ptr<EventBus> events) {
  CommandTable table = path_commands(context.identifier);
  table.merge(app_commands(AppInfo{context.identifier, context.product_name, context.version,
                                   read_bundle_type(resource_dir)}));
  table.merge(event_commands(std::move(events)));
  table.merge(resources_commands());
  return table;
}

}  // namespace brindle::desktop::shell
