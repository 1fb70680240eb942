#pragma once
// The command channel's dispatch: every command the page sends is checked
// by the runtime authority before any handler runs, then looked up in one
// table (key -> handler). The application's own commands (no "plugin:"
// grant) run for local content only; everything else goes through the
// authority.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "runtime/task.hpp"
#include "utils/formats/value.hpp"

namespace brindle::desktop::shell {

class PageLink;

// "Command <name> not found": a name the application's table does not
// know, called from its own pages, or a granted key that no table holds.
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// Keys of the plug-ins' kinds begin with it; every other key is the
// application's own.
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";

namespace detail {
struct AppCore;
}  // namespace detail

enum class Content { Local, Remote };

// Where a call comes from, as the authority matches it.
struct CommandOrigin {
  std::string window_label;
  std::string webview_label;
  Content content = Content::Remote;
  std::string url;  // the calling page's address
  // The calling web view (its resources, its page); none for calls the
  // shell makes itself.
  std::shared_ptr<PageLink> page;
};

struct CommandCall {
  std::string key;
  utils::Value args;  // an object, {} when the page gave none
  CommandOrigin origin;
  // The calling web view's application (AppHandle's core); null where no
  // application runs (the dispatcher's own tests).
  std::shared_ptr<detail::AppCore> app;
  // The paths as the authority judged them (resolved, free of links), in
  // the order of scope_arguments: what a file-system command opens.
  std::vector<std::string> judged_paths;
};

// The answer as JSON text, or the error text the page's promise rejects with.
using CommandAnswer = error::Expected<std::string, std::string>;
using CommandHandler = std::function<runtime::Task<CommandAnswer>(CommandCall)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// The capability's checker, as the channel asks it.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // The refusal text, or nothing when the command may run. `arguments`:
  // the paths or addresses that a scoped kind tests; `judged` receives the
  // paths as judged (resolved), which the command then opens.
  virtual std::optional<std::string> refusal(std::string_view key, const CommandOrigin& origin,
                                             const std::vector<std::string>& arguments,
                                             std::vector<std::string>* judged) const = 0;
  // The refusal of a call from a frame or page that the channel does not
  // serve, whatever its key.
  virtual std::string refusal_of_unserved(std::string_view key) const = 0;
};

// The paths or addresses of a scoped kind's call (fs "path", or both paths
// of rename and copy_file, or watch's "paths"; opener "url", http "url",
// shell "path"), those the arguments hold as text.
std::vector<std::string> scope_arguments(std::string_view key, const utils::Value& args);

// The text member `name` of an object value.
std::optional<std::string> text_member(const utils::Value& object, std::string_view name);
// {name: text}
utils::Value object_with_text(std::string_view name, std::string_view text);

class CommandDispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandAuthority> authority, CommandTable plugin_commands,
                    CommandTable app_commands, std::weak_ptr<detail::AppCore> app = {})
      : authority_(std::move(authority)),
        plugin_commands_(std::move(plugin_commands)),
        app_commands_(std::move(app_commands)),
        app_(std::move(app)) {}

  // args: the page's argument object ({} when it gave none).
  static runtime::Task<CommandAnswer> dispatch(std::shared_ptr<const CommandDispatcher> self, std::string key,
                                               utils::Value args, CommandOrigin origin);

  // The refusal of a call that never reaches a handler (a frame or page
  // that the channel does not serve), in the authority's words.
  // Counted as a refused call.
  std::string refusal_for_foreign(std::string_view key) const;

 private:
  std::shared_ptr<const CommandAuthority> authority_;
  CommandTable plugin_commands_;
  CommandTable app_commands_;
  // Weak: the application owns its dispatcher.
  std::weak_ptr<detail::AppCore> app_;
};

}  // namespace brindle::desktop::shell
