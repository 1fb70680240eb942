/*
 * Keeps one table of page and native listeners and passes each event to those whose name and
 * target match. Both emit forms go through deliver, which copies the matches under the mutex and
 * calls them after releasing it. A page listener is tied to the load it was made in, and stale
 * ones are swept when a page listens or an event is delivered. Ids come from one counter and are
 * not reused after unlisten.
 */
#include "shell/event_bus.hpp"

#include <algorithm>

#include "shell/page_link.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {

// The empty check is needed because all_of is true for an empty range. "app:ready/1" passes;
// "app.ready" fails on the dot.
bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '/' || c == '-';
  });
}

std::optional<TargetKind> target_kind_named(std::string_view name) {
  if (name == "Any") return TargetKind::Any;
  if (name == "Window") return TargetKind::Window;
  if (name == "Webview") return TargetKind::Webview;
  if (name == "WebviewWindow") return TargetKind::WebviewWindow;
  return std::nullopt;
}

// An event for Window "main" reaches a WebviewWindow listener labelled "main" but not a Webview
// one. Sent to Any with the label "main", it reaches every kind with that label.
bool target_reaches(const EventTarget& sent_to, const EventTarget& listening) {
  if (sent_to.kind == TargetKind::Any && !sent_to.label) return true;
  if (!sent_to.label || !listening.label || *sent_to.label != *listening.label) return false;
  auto kinds_meet = [](TargetKind a, TargetKind b) {
    if (a == TargetKind::Any || b == TargetKind::Any || a == b) return true;
    return a == TargetKind::WebviewWindow || b == TargetKind::WebviewWindow;
  };
  return kinds_meet(sent_to.kind, listening.kind);
}

std::uint64_t EventBus::listen_page(std::string event, EventTarget target, const std::shared_ptr<PageLink>& page,
                                    std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  drop_stale();
  Listener listener;
  listener.id = next_++;
  listener.event = std::move(event);
  listener.target = std::move(target);
  listener.page = page;
  // The generation is stored at registration: a listener made at 3 is dropped once the page
  // reports 4.
  listener.generation = page->page_generation();
  listener.handler = handler;
  listeners_.push_back(std::move(listener));
  return listeners_.back().id;
}

std::uint64_t EventBus::listen_native(std::string event, EventTarget target, NativeListener native) {
  std::lock_guard lock(mutex_);
  Listener listener;
  listener.id = next_++;
  listener.event = std::move(event);
  listener.target = std::move(target);
  listener.native = std::move(native);
  listeners_.push_back(std::move(listener));
  return listeners_.back().id;
}

bool EventBus::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Both must match, so an id paired with another event's name removes nothing.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::size_t EventBus::emit(std::string_view event, std::string_view payload_json) {
  return deliver(std::nullopt, event, payload_json);
}

std::size_t EventBus::emit_to(const EventTarget& target, std::string_view event, std::string_view payload_json) {
  return deliver(target, event, payload_json);
}

// Stale page listeners not yet swept are still counted.
std::size_t EventBus::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

// Native listeners belong to no page and stay until unlisten removes them.
void EventBus::drop_stale() {
  std::erase_if(listeners_, [](const Listener& l) {
    if (l.native) return false;
    auto page = l.page.lock();
    return !page || page->page_generation() != l.generation;
  });
}

std::size_t EventBus::deliver(const std::optional<EventTarget>& target, std::string_view event,
                              std::string_view payload_json) {
  // These are copies, so a listener removed during delivery may still get this event.
  std::vector<Listener> reached;
  {
    std::lock_guard lock(mutex_);
    drop_stale();
    for (const auto& listener : listeners_) {
      if (listener.event != event) continue;
      if (target && !target_reaches(*target, listener.target)) continue;
      reached.push_back(listener);
    }
  }
  // Outside the lock: a native listener may listen or emit in turn.
  for (const auto& listener : reached) {
    if (listener.native) {
      listener.native(std::string(payload_json));
      continue;
    }
    auto page = listener.page.lock();
    if (!page) continue;
    utils::JsonWriter message;
    // The payload is inserted unescaped, so it must already be valid JSON.
    message.begin_object().field("event", event).field("id", listener.id).key("payload").raw(payload_json).end_object();
    page->call_handler(listener.handler, message.take());
  }
  return reached.size();
}

}  // namespace brindle::desktop::shell
