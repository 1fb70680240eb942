/*
 * Connects the page's event commands to the shared event bus. Each handler checks its arguments in
 * turn and answers with the first error, so the bus is not touched by a malformed call. Listening
 * returns an id, which the page hands back with the event's name to stop listening; the other
 * commands answer null.
 */
#include "commands/event.hpp"

#include <fmt/format.h>

#include "shell/command_args.hpp"
#include "shell/page_link.hpp"

namespace brindle::desktop::shell {
namespace {

inline constexpr std::string_view kExpectedTargetKind = "expected one of Any, Window, Webview, WebviewWindow";

// Shared by all four commands, so a name that cannot be emitted cannot be listened to or removed
// either.
ArgResult<std::string> event_name(const CommandArgs& args) {
  auto name = args.text("event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) return error::unexpected(fmt::format(kInvalidEventName, *name));
  return name;
}

// The kind is required and must be one of the known names. The label is optional for each kind,
// and its absence is passed on to the bus as it is.
ArgResult<EventTarget> target_of(const CommandArgs& args) {
  auto kind = args.text("target.kind");
  if (!kind) return error::unexpected(std::move(kind.error()));
  auto named = target_kind_named(*kind);
  if (!named) return error::unexpected(args.invalid("target.kind", kExpectedTargetKind));
  auto label = args.optional_text("target.label");
  if (!label) return error::unexpected(std::move(label.error()));
  return EventTarget{*named, std::move(*label)};
}

// The payload as JSON; null when absent.
std::string payload_of(const CommandCall& call) {
  // A failed lookup is treated like an absent payload, so this step never makes an emit fail.
  CommandArgs args(call);
  auto found = args.find("payload");
  if (!found || *found == nullptr) return "null";
  return value_json(**found);
}

}  // namespace

// Each handler holds its own share of the bus, which therefore lives at least as long as the
// table. The coroutines reach bus through their closure, so a handler must outlive the tasks it
// started.
CommandTable event_commands(std::shared_ptr<EventBus> bus) {
  CommandTable table;
  table["plugin:event|listen"] = [bus](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto event = event_name(args);
    if (!event) co_return error::unexpected(std::move(event.error()));
    auto target = target_of(args);
    if (!target) co_return error::unexpected(std::move(target.error()));
    auto handler = args.unsigned_number("handler");
    if (!handler) co_return error::unexpected(std::move(handler.error()));
    // A listener is delivered to a page, so a call from elsewhere is refused, though only after
    // its arguments have passed.
    if (!call.origin.page) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
    // The id is written as a bare JSON number, the form in which unlisten reads eventId.
    co_return std::to_string(bus->listen_page(std::move(*event), std::move(*target), call.origin.page, *handler));
  };
  table["plugin:event|unlisten"] = [bus](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto event = event_name(args);
    if (!event) co_return error::unexpected(std::move(event.error()));
    auto id = args.unsigned_number("eventId");
    if (!id) co_return error::unexpected(std::move(id.error()));
    // An id already gone is no failure: the page may unlisten twice.
    (void)bus->unlisten(*event, *id);
    co_return std::string("null");
  };
  // The bus's result is discarded, so null means that the event was handed over, not that a
  // listener received it.
  table["plugin:event|emit"] = [bus](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto event = event_name(args);
    if (!event) co_return error::unexpected(std::move(event.error()));
    (void)bus->emit(*event, payload_of(call));
    co_return std::string("null");
  };
  // Same as emit, but the target is checked as well before the payload is built.
  table["plugin:event|emit_to"] = [bus](CommandCall call) -> runtime::Task<CommandAnswer> {
    CommandArgs args(call);
    auto event = event_name(args);
    if (!event) co_return error::unexpected(std::move(event.error()));
    auto target = target_of(args);
    if (!target) co_return error::unexpected(std::move(target.error()));
    (void)bus->emit_to(*target, *event, payload_of(call));
    co_return std::string("null");
  };
  return table;
}

}  // namespace brindle::desktop::shell
