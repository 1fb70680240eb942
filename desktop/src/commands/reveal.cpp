#include "commands/reveal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/fs.hpp"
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

// Opened as the file commands open a judged path, no link followed on the
// way; a path that no authority saw (the shell's own call) as given.
int open_item(const std::string& path, bool judged, int flags) {
  flags |= O_PATH;
  return judged ? open_without_links(path, flags) : ::open(path.c_str(), flags | O_CLOEXEC);
}

runtime::Task<CommandAnswer> reveal_item_in_dir(CommandCall call) {
  CommandArgs args(call);
  auto path = args.text("path");
  if (!path) co_return error::unexpected(std::move(path.error()));
  // The item as judged: the directory that goes to the opener is the one
  // that holds what was judged, never the parent of the path as written
  // (which may pass through a link the page turns elsewhere).
  const bool judged = !call.judged_paths.empty();
  const std::string item = judged ? call.judged_paths.front() : *path;
  // The directory to open, or none once the file manager took the item.
  auto show = [given = *path, item, judged]() -> error::Expected<std::optional<std::string>, std::string> {
    const int found = open_item(item, judged, 0);
    if (found < 0) return error::unexpected(fmt::format(kPathDoesNotExist, given));
    ::close(found);
    if (show_in_file_manager(item)) return std::optional<std::string>();
    // Only a directory: one the page replaced by a file it wrote is refused.
    std::string dir = std::filesystem::path(item).parent_path().string();
    const int opened = open_item(dir, judged, O_DIRECTORY);
    if (opened < 0) return error::unexpected(fmt::format(kPathDoesNotExist, given));
    ::close(opened);
    return std::optional<std::string>(std::move(dir));
  };
  auto shown = co_await runtime::run_blocking(std::move(show));
  if (!shown) co_return error::unexpected(std::move(shown.error()));
  if (!*shown) co_return std::string("null");
  auto opened = co_await open_with_system(std::move(**shown));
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
