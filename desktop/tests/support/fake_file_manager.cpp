// A file manager on the test session bus: owns org.freedesktop.FileManager1
// and appends each ShowItems call to the record file as one JSON line,
// {"uris":[…],"startup":"…"}; touches "<record>.ready" once it owns the name.
//
//   brindle-test-file-manager RECORD
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// GDBus checks the arguments of a call against these signatures before it reaches on_call, so the
// "(as&s)" format used there has to agree with ShowItems here.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::string record_path;

// g_strescape returns a new string that the caller owns, so it is copied between the quotes and
// then freed.
std::string quoted(const char* text) {
  gchar* escaped = g_strescape(text, nullptr);
  std::string out = std::string("\"") + escaped + "\"";
  g_free(escaped);
  return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  // A ShowFolders call skips this branch: it gets the empty reply below and leaves no line in the
  // record.
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" hands over an iterator that has to be freed below, while "&s" only borrows the text
    // from `parameters`.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = "{\"uris\":[";
    const gchar* uri = nullptr;
    bool first = true;
    while (g_variant_iter_loop(uris, "&s", &uri)) {
      if (!first) line += ",";
      line += quoted(uri);
      first = false;
    }
    g_variant_iter_free(uris);
    line += "],\"startup\":" + quoted(startup) + "}";
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the caller gets its reply.
    std::ofstream(record_path, std::ios::app) << line << '\n';
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus calls this once connected and before it asks for the name, so the object is already there
// when clients see the name's owner.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { std::ofstream(record_path + ".ready") << "ready\n"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brindle-test-file-manager RECORD\n");
    return 2;
  }
  record_path = argv[1];
  // This call only starts the work: on_bus and on_name run later from the main loop, which is why
  // `record_path` is set first.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
