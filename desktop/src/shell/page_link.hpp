#pragma once
// The web view a command came from, as the kinds' commands reach it: its
// resource table and its page. GTK-free; the web view implements it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brindle::desktop::shell {

class ResourceTable;

// A command that keeps something for the page, called without a web view
// (by the shell itself): "<command> needs the calling web view".
inline constexpr std::string_view kNeedsWebview = "{} needs the calling web view";

class PageLink {
 public:
  virtual ~PageLink() = default;
  virtual const std::string& webview_label() const = 0;
  virtual const std::string& window_label() const = 0;
  // The objects the page opened; emptied when the page reloads or navigates.
  virtual ResourceTable& resources() = 0;
  // Counts the page's loads: a listener of an earlier page is gone.
  virtual std::uint64_t page_generation() const = 0;
  // From any thread, never waited for: window.__BRINDLE_EVENT__(event,
  // payload) in this web view, while it shows the application's page.
  virtual void send_event(std::string event, std::string payload_json) = 0;
  // The same for the page's handler registered under `handler`
  // (window.__BRINDLE_EVENT__.callHandler(handler, message)).
  virtual void call_handler(std::uint64_t handler, std::string message_json) = 0;
};

// The calling page's resource table; null for a call the shell made itself.
inline ResourceTable* resources_of(const std::shared_ptr<PageLink>& page) {
  return page ? &page->resources() : nullptr;
}

}  // namespace brindle::desktop::shell
