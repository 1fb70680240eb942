/*
 * Turns GLib's structured log records into log facade events, taking the domain and message from
 * each record's fields.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <string>

#include "utils/log/log.hpp"

namespace brindle::desktop::shell {
namespace {

// Flags may carry extra bits, so levels are tested by mask, the most severe first.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // A length of -1 marks a null-terminated string; other fields may be binary and are skipped.
    if (fields[i].length != -1 || fields[i].value == nullptr) continue;
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  log::emit(level_of(flags), "glib::" + domain, std::move(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib expects the writer to be set just once per process.
void route_glib_log_to_collector() { g_log_set_writer_func(write_to_facade, nullptr, nullptr); }

}  // namespace brindle::desktop::shell
