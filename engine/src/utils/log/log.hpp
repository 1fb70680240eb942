#pragma once
// Structured log events: level, target ("brindle::reconciler::store"),
// message and named fields, all sent to one process-wide collector. The
// library installs no writer: a program switches the console writer on, tests
// add a capturing sink.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brindle::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Sinks receive every event at or above their minimum level.
void add_sink(std::shared_ptr<Sink> sink, Level min_level = Level::Debug);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Changes a registered sink's minimum level in place, so that no event is
// lost or written twice while it changes.
void set_sink_level(const std::shared_ptr<Sink>& sink, Level min_level);

// Writes "LEVEL target: message k=v ..." lines to standard error. One
// console per process: a later call only lowers its level when it asks for
// more detail.
void enable_console(Level min_level = Level::Info);

namespace detail {
extern std::atomic<int> min_enabled;  // lowest level any sink wants; 4 = none
void dispatch(Event event);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::min_enabled.load(std::memory_order_relaxed);
}

template <class V>
Field field(std::string name, const V& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) emit(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) emit(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) emit(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) emit(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

// Control characters as escapes ("\n", "\r", "\t", "\x1b", "\u{009b}"), so
// that outside text in a message cannot start a line of its own or steer a
// terminal.
std::string escape_controls(std::string_view text);

// Formats an event as one line, its message and field values escaped.
std::string format_line(const Event& event);

}  // namespace brindle::log
