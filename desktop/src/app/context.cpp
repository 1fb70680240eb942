// The application context (desktop/config) as the window shell reads it:
// the window "main", the identifier, the icon, the runtime authority and
// the asset table.
#include "app/context.hpp"

#include "config/context.hpp"
#include "shell/test_hooks.hpp"

namespace brindle::desktop::app {
namespace {

// Serves the shell's asset requests from the built-in table. The pointer is not owned: the table
// must outlive this object, which the shell shares through the context.
class ContextAssets final : public shell::AssetSource {
 public:
  explicit ContextAssets(const assets::AssetTable* table) : table_(table) {}
  std::optional<shell::Asset> resolve(std::string_view path) const override {
    auto asset = table_->resolve(path);
    // An unknown path gives an empty result rather than an error; a found asset gives up its bytes
    // by move, while its content type is copied into a string.
    if (!asset) return std::nullopt;
    return shell::Asset{std::move(asset->bytes), std::string(asset->content_type)};
  }

 private:
  const assets::AssetTable* table_;
};

// Translates the shell's view of a command call into the configuration's authority check, and the
// check's error into refusal text.
class ContextAuthority final : public shell::CommandAuthority {
 public:
  explicit ContextAuthority(config::RuntimeAuthority authority) : authority_(std::move(authority)) {}

  // The result is inverted from the check's: an empty optional means the call is allowed, and a
  // string is the reason it is refused. `judged` is passed straight through to the check.
  std::optional<std::string> refusal(std::string_view key, const shell::CommandOrigin& origin,
                                     const std::vector<std::string>& arguments,
                                     std::vector<std::string>* judged) const override {
    // Local content carries no address; everything else is judged as remote by its origin's URL.
    const auto content = origin.content == shell::Content::Local ? config::Content::local()
                                                                 : config::Content::remote(origin.url);
    auto checked = authority_.check(key, origin.window_label, origin.webview_label, content, arguments, judged);
    if (checked) return std::nullopt;
    return checked.error().message();
  }

  std::string refusal_of_unserved(std::string_view key) const override { return config::not_allowed_by_acl(key); }

 private:
  config::RuntimeAuthority authority_;
};

// Test build: the application's capability with a scope pattern that does
// not parse (an unclosed class), which fails the context's building.
config::ResolvedCapability capability_with_unparsable_pattern() {
  // A copy, so the pattern added below stays out of the capability that other callers get.
  config::ResolvedCapability capability = config::resolved_capability();
  capability.global_scopes["opener"].allow.push_back(
      config::ScopeValue{config::ScopeValue::Map{{"url", config::ScopeValue{std::string("https://[unclosed")}}}});
  return capability;
}

}  // namespace

// Builds the configuration's context, then repacks it into the shell's types. It fails with a
// message when the build fails or the main window is not configured; otherwise the result holds
// its own copies of the settings, with the asset table and authority behind shared interfaces.
shell::ShellResult<shell::ShellContext> build_shell_context() {
  auto* hooks = shell::test_hooks();
  auto built = hooks != nullptr && hooks->injected(shell::kInjectContextBuild)
                   ? config::build_application_context(capability_with_unparsable_pattern())
                   : config::build_application_context();
  if (!built) return error::unexpected(built.error().to_string());

  // `window` points into built->config, so that configuration is copied below, not moved, while
  // the pointer is in use.
  const auto* window = built->config.window(config::kMainWindowLabel);
  if (window == nullptr) return error::unexpected(std::string("the configuration has no window main"));
  shell::ShellContext context;
  context.identifier = built->config.identifier;
  context.config = built->config;
  context.product_name = built->config.product_name;
  context.version = built->config.version;
  // Without a configured minimum the opening size serves as one: a window opening at 1000 by 700
  // would get 1000 by 700 as its minimum.
  const auto min = window->min_inner_size.value_or(window->inner_size);
  context.window = shell::WindowSettings{window->label,
                                         window->title,
                                         static_cast<int>(window->inner_size.width),
                                         static_cast<int>(window->inner_size.height),
                                         static_cast<int>(min.width),
                                         static_cast<int>(min.height),
                                         window->centered,
                                         window->resizable,
                                         window->decorations};
  const auto& icon = built->window_icon;
  context.icon = shell::Icon{static_cast<int>(icon.width), static_cast<int>(icon.height),
                             std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
  context.assets = std::make_shared<ContextAssets>(built->assets);
  // The authority is moved out of `built`, so nothing may read built->authority after this.
  context.authority = std::make_shared<ContextAuthority>(std::move(built->authority));
  return context;
}

}  // namespace brindle::desktop::app
