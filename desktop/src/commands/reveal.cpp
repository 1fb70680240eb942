#include "commands/reveal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"

namespace brindle::desktop::shell {
namespace {

// A file manager that does not answer within this holds no pool thread
// for longer; the directory then goes to xdg-open.
constexpr int kBusTimeoutMs = 5000;

bool name_has_owner(GDBusConnection* bus, std::string_view name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", std::string(name).c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Blocking: true once a file manager on the session bus took the item.
bool show_in_file_manager(const std::string& path) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool shown = false;
  if (name_has_owner(bus, kFileManagerName)) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, std::string(kFileManagerName).c_str(), std::string(kFileManagerPath).c_str(),
          std::string(kFileManagerName).c_str(), "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, nullptr);
      shown = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_free(uri);
    }
  }
  g_object_unref(bus);
  return shown;
}

runtime::Task<CommandAnswer> reveal_item_in_dir(CommandCall call) {
  CommandArgs args(call);
  auto path = args.text("path");
  if (!path) co_return error::unexpected(std::move(path.error()));
  auto show = [path = *path]() -> error::Expected<bool, std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return error::unexpected(fmt::format(kPathDoesNotExist, path));
    return show_in_file_manager(path);
  };
  auto shown = co_await runtime::run_blocking(std::move(show));
  if (!shown) co_return error::unexpected(std::move(shown.error()));
  if (*shown) co_return std::string("null");
  auto parent = std::filesystem::path(*path).parent_path().string();
  auto opened = co_await open_with_system(std::move(parent));
  if (!opened) co_return error::unexpected(std::move(opened.error()));
  co_return std::string("null");
}

}  // namespace

CommandTable reveal_commands() {
  CommandTable table;
  table["plugin:opener|reveal_item_in_dir"] = reveal_item_in_dir;
  return table;
}

}  // namespace brindle::desktop::shell
