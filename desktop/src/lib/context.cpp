// Stand-in until the application context lands: the Part's window
// settings, a start page and an authority that grants the opener only.
#include "lib/context.hpp"

#include <fmt/format.h>

#include "shell/test_hooks.hpp"

namespace brindle::desktop::lib {
namespace {

constexpr std::string_view kStandInPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Brindle</title></head>"
    "<body><div id=\"root\"><p>Loading Brindle...</p></div></body></html>";

class StandInAssets final : public shell::AssetSource {
 public:
  // Ignores the requested path: each one yields the same page, never nullopt.
  std::optional<shell::Asset> resolve(std::string_view) const override {
    return shell::Asset{std::string(kStandInPage), "text/html"};
  }
};

class StandInAuthority final : public shell::CommandAuthority {
 public:
  // Returns nullopt to grant a command and otherwise the text of the refusal. The origin is tested
  // first, so content that is not local gets nothing, whatever the key. Keys not named here end at
  // the last line and are refused.
  std::optional<std::string> refusal(std::string_view key, const shell::CommandOrigin& origin,
                                     const std::optional<std::string>& argument) const override {
    if (origin.content != shell::Content::Local) return fmt::format("Command {} not allowed by ACL", key);
    if (key == "plugin:http|fetch") return fmt::format("url not allowed on the configured scope: {}", argument.value_or(""));
    if (key == "plugin:opener|open_url" || key == "plugin:shell|open") {
      // A missing argument becomes an empty address, which matches no prefix and is refused.
      const std::string address = argument.value_or("");
      for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (address.starts_with(prefix)) return std::nullopt;
      }
      return fmt::format("Not allowed to open url {}", address);
    }
    if (key == "plugin:window|title") return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", key);
  }
};

}  // namespace

shell::ShellResult<shell::ShellContext> build_shell_context() {
  // The hooks may be null, so they are tested before use; an injected failure returns before any
  // part of the context is built.
  if (auto* hooks = shell::test_hooks(); hooks != nullptr && hooks->injected(shell::kInjectContextBuild)) {
    return error::unexpected(std::string("scope pattern does not parse (injected)"));
  }
  shell::ShellContext context;
  context.identifier = "com.qdx.brindle";
  // Filled by position, so the values must follow the member order of WindowSettings.
  context.window = shell::WindowSettings{"main", "Brindle", 1200, 800, 1000, 700, true, true, true};
  context.assets = std::make_shared<StandInAssets>();
  context.authority = std::make_shared<StandInAuthority>();
  return context;
}

}  // namespace brindle::desktop::lib
