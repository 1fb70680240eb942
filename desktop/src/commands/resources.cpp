/*
 * Closes a resource by id in the web view that made the call, so an id is looked up in the
 * caller's own resources alone.
 */
#include "commands/resources.hpp"

#include "shell/command_args.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"

namespace brindle::desktop::shell {

CommandTable resources_commands() {
  CommandTable table;
  table["plugin:resources|close"] = [](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto rid = args.rid();
    if (!rid) co_return error::unexpected(std::move(rid.error()));
    auto* page = call.origin.page.get();
    // A call without a page has no resources, so its id gets the invalid-resource answer.
    if (page == nullptr) co_return error::unexpected(invalid_resource(*rid));
    auto closed = page->resources().close(*rid);
    if (!closed) co_return error::unexpected(std::move(closed.error()));
    co_return std::string("null");
  };
  return table;
}

}  // namespace brindle::desktop::shell
