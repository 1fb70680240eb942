// A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher
// on the session bus, says a host is registered, and writes down each item
// that registers, so that a test can read the item's menu.
//
//   brindle-test-status-watcher serve RECORD   # prints "ready" once it owns the name
//   brindle-test-status-watcher layout RECORD  # the last item's menu as JSON
//
// RECORD gets one line per registration: "<bus name> <object path>". The
// layout is {"bus":…,"menu":…,"items":[{"id":…,"type":"standard|separator",
// "label":…,"enabled":…,"visible":…},…]} (the top level's children).
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The same string is the bus name asked for in serve and the interface name under which on_method
// emits its signal.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The properties are read-only, which is why the vtable in serve has a getter and no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// This lives on serve's stack and reaches both callbacks as their user data; it stays valid
// because the main loop runs inside serve.
struct Watcher {
  std::string record;
  std::vector<std::string> items;  // "<bus name><object path>"
};

// Handles both declared methods. A host's registration changes nothing and gets the same empty
// reply, since on_property reports a host as registered in any case.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An object path names the item on the caller's connection; a bus name
    // names it at the default path.
    std::string bus = sender;
    // From a caller ":1.42", the argument "/org/example/Tray" gives ":1.42" and that path;
    // "org.example.Tray" gives that name and the default path; an empty argument gives ":1.42" and
    // the default path.
    std::string path = "/StatusNotifierItem";
    if (service != nullptr && service[0] == '/') {
      path = service;
    } else if (service != nullptr && service[0] != '\0') {
      bus = service;
    }
    // The joined form, such as ":1.42/StatusNotifierItem", is what the property and the signal
    // carry. The record puts a space between the two parts so that layout can split them again.
    watcher->items.push_back(bus + path);
    // The file is closed before the signal and the reply go out, so whoever waits for either can
    // already read the line.
    std::ofstream(watcher->record, std::ios::app) << bus << ' ' << path << '\n';
    // The null destination makes this a broadcast to whoever listens on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (bus + path).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus asks only for properties declared readable in the XML, so what falls through the two
// comparisons is RegisteredStatusNotifierItems. The builder is given its type up front, so with no
// items it still ends as a valid empty string array.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : watcher->items) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

// Returns 1 when there is no bus or the name cannot be had; otherwise it stays in the main loop,
// answering calls until the process is ended from outside.
int serve(const std::string& record) {
  Watcher watcher{record, {}};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that reacts to the name's
  // new owner finds the object in place.
  g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  // The name is requested with a blocking call so that the outcome is known before "ready" is
  // printed. Without the flag a taken name would put this process in a queue instead of failing at
  // once.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcherName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Zero is not among the replies of RequestName, so a call that failed outright ends in the same
  // branch as a refused name.
  guint32 reply = 0;
  if (owned != nullptr) g_variant_get(owned, "(u)", &reply);
  // 1 means that this connection is now the primary owner; the other replies mean that it is not.
  if (reply != 1) {
    std::fprintf(stderr, "the watcher's name is taken\n");
    return 1;
  }
  std::printf("ready\n");
  // Standard output into a pipe is buffered in blocks, and the loop below does not return, so
  // without the flush a waiting test would not see "ready".
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

// Gives the newest registration, because the record is only appended to. A missing or empty file
// gives an empty string, which layout reports as no item.
std::string last_line(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Asks the item for its menu's path, then asks the menu for its tree. Both go to the bus name in
// the record, so the application that registered must still be running and connected.
int layout(const std::string& record) {
  const std::string item = last_line(record);
  // Bus names contain no spaces, so the first one is the separator: ":1.42 /StatusNotifierItem"
  // splits into ":1.42" and "/StatusNotifierItem".
  const auto blank = item.find(' ');
  if (blank == std::string::npos) {
    std::fprintf(stderr, "no item registered\n");
    return 1;
  }
  const std::string bus_name = item.substr(0, blank);
  const std::string item_path = item.substr(blank + 1);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  // Properties.Get wraps its result in a variant, hence the expected "(v)" and the second
  // unpacking below. The limit of 5000 ms keeps an item that does not answer from holding up the
  // test.
  GVariant* menu_reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (menu_reply == nullptr) {
    std::fprintf(stderr, "no Menu property: %s\n", error->message);
    return 1;
  }
  GVariant* boxed = nullptr;
  g_variant_get(menu_reply, "(v)", &boxed);
  // g_variant_get_string accepts an object path as well as a plain string, so the property may be
  // of either type.
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  // Parent 0 is the menu's root, depth -1 asks for all levels below it, and the empty list of
  // names asks for all properties. "@as" takes that list as a ready-made value.
  GVariant* layout_reply = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (layout_reply == nullptr) {
    std::fprintf(stderr, "GetLayout failed: %s\n", error->message);
    return 1;
  }
  nlohmann::json out = {{"bus", bus_name}, {"menu", menu_path}, {"items", nlohmann::json::array()}};
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The reply is a revision and the root node, itself an id, a property dictionary and an array of
  // children. "@" keeps the node whole, so its child 2 is the array.
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children travel as an array of variants, so each has to be taken out of its wrapper
    // before its id and properties can be read.
    GVariant* wrapped = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(wrapped);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    // A dbusmenu server may leave out properties that have their default value, so the entry
    // starts from the defaults. A child that sends only the label "Quit" comes out as standard,
    // enabled and visible.
    nlohmann::json entry = {{"id", id}, {"type", "standard"}, {"label", ""}, {"enabled", true}, {"visible", true}};
    const gchar* text = nullptr;
    gboolean flag = FALSE;
    // g_variant_lookup returns false when the key is absent or has another type, and the default
    // then stays.
    if (g_variant_lookup(properties, "type", "&s", &text)) entry["type"] = text;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry["label"] = text;
    // gboolean is an integer type, so without the comparison the JSON would hold 0 or 1 in place
    // of false or true.
    if (g_variant_lookup(properties, "enabled", "b", &flag)) entry["enabled"] = flag != FALSE;
    if (g_variant_lookup(properties, "visible", "b", &flag)) entry["visible"] = flag != FALSE;
    out["items"].push_back(entry);
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

// Exit code 2 means wrong usage, while serve and layout return 1 when they fail, so a test can
// tell the two apart.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "layout") return layout(argv[2]);
  std::fprintf(stderr, "usage: brindle-test-status-watcher serve|layout RECORD\n");
  return 2;
}
