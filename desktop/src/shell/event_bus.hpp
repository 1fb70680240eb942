#pragma once
// The event layer behind the event kind: listeners of pages (a web view
// and the handler its page registered) and native ones, one table for the
// application. Pages receive through window.__BRINDLE_EVENT__.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::desktop::shell {

class PageLink;

// "invalid event name: <name>".
inline constexpr std::string_view kInvalidEventName = "invalid event name: {}";
// Names of [A-Za-z0-9:_/-]+.
bool is_valid_event_name(std::string_view name);

enum class TargetKind { Any, Window, Webview, WebviewWindow };

struct EventTarget {
  TargetKind kind = TargetKind::Any;
  std::optional<std::string> label;
};

std::optional<TargetKind> target_kind_named(std::string_view name);

// Whether an event sent to `sent_to` reaches a listener of `listening`:
// "Any" without a label reaches every listener; otherwise the labels must
// be equal, and the kinds too, except that "Any" stands for every kind and
// a web-view window is both a window and a web view. A listener of "Any"
// without a label hears only what is sent to every listener.
bool target_reaches(const EventTarget& sent_to, const EventTarget& listening);

class EventBus {
 public:
  using NativeListener = std::function<void(const std::string& payload_json)>;

  std::uint64_t listen_page(std::string event, EventTarget target, const std::shared_ptr<PageLink>& page,
                            std::uint64_t handler);
  std::uint64_t listen_native(std::string event, EventTarget target, NativeListener listener);
  // False when no listener of that event has this id.
  bool unlisten(std::string_view event, std::uint64_t id);

  // To every listener of the event; how many it reached.
  std::size_t emit(std::string_view event, std::string_view payload_json);
  std::size_t emit_to(const EventTarget& target, std::string_view event, std::string_view payload_json);

  std::size_t listener_count() const;

 private:
  struct Listener {
    std::uint64_t id = 0;
    std::string event;
    EventTarget target;
    // A page's: its web view, the page's load it was made in, its handler.
    std::weak_ptr<PageLink> page;
    std::uint64_t generation = 0;
    std::uint64_t handler = 0;
    NativeListener native;
  };

  std::size_t deliver(const std::optional<EventTarget>& target, std::string_view event, std::string_view payload_json);
  // Drops the listeners of pages that are gone or reloaded; under the lock.
  void drop_stale();

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace brindle::desktop::shell
