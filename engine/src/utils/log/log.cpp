#include "utils/log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace brindle::log {
namespace detail {
std::atomic<int> min_enabled{4};
}  // namespace detail

namespace {

struct Registered {
  std::shared_ptr<Sink> sink;
  Level min_level;
};

struct Collector {
  std::mutex mutex;
  // Copy-on-write: dispatch takes a snapshot and writes without the lock, so
  // a sink may log or be removed while an event is being written.
  std::shared_ptr<const std::vector<Registered>> sinks = std::make_shared<std::vector<Registered>>();

  void update_min() {
    int min = 4;
    for (const auto& r : *sinks) min = std::min(min, static_cast<int>(r.min_level));
    detail::min_enabled.store(min, std::memory_order_relaxed);
  }
};

Collector& collector() {
  static Collector* c = new Collector();  // never destroyed: events may come during exit
  return *c;
}

// Each line written whole with one call and flushed at once; a logging
// library would cost the daemon half a megabyte of mapped code for this.
class ConsoleSink final : public Sink {
 public:
  void write(const Event& event) override {
    std::string line = format_line(event);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink, Level min_level) {
  auto& c = collector();
  std::lock_guard lock(c.mutex);
  auto next = std::make_shared<std::vector<Registered>>(*c.sinks);
  next->push_back({std::move(sink), min_level});
  c.sinks = std::move(next);
  c.update_min();
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& c = collector();
  std::lock_guard lock(c.mutex);
  auto next = std::make_shared<std::vector<Registered>>(*c.sinks);
  std::erase_if(*next, [&](const Registered& r) { return r.sink == sink; });
  c.sinks = std::move(next);
  c.update_min();
}

void set_sink_level(const std::shared_ptr<Sink>& sink, Level min_level) {
  auto& c = collector();
  std::lock_guard lock(c.mutex);
  auto next = std::make_shared<std::vector<Registered>>(*c.sinks);
  for (auto& r : *next) {
    if (r.sink == sink) r.min_level = min_level;
  }
  c.sinks = std::move(next);
  c.update_min();
}

void enable_console(Level min_level) {
  auto& c = collector();
  std::lock_guard lock(c.mutex);
  // One console sink per process: a second call would print every line twice.
  static std::shared_ptr<Sink> console;
  auto next = std::make_shared<std::vector<Registered>>(*c.sinks);
  auto found = std::find_if(next->begin(), next->end(), [&](const Registered& r) { return console && r.sink == console; });
  if (found == next->end()) {
    if (!console) console = std::make_shared<ConsoleSink>();
    next->push_back({console, min_level});
  } else {
    // The most detailed level any caller asked for.
    found->min_level = std::min(found->min_level, min_level);
  }
  c.sinks = std::move(next);
  c.update_min();
}

void detail::dispatch(Event event) {
  std::shared_ptr<const std::vector<Registered>> snapshot;
  {
    auto& c = collector();
    std::lock_guard lock(c.mutex);
    snapshot = c.sinks;
  }
  for (const auto& r : *snapshot) {
    if (event.level >= r.min_level) r.sink->write(event);
  }
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  detail::dispatch(Event{level, std::string(target), std::move(message), std::move(fields)});
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F): some terminals act on them, as on ESC.
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string format_line(const Event& event) {
  std::string line =
      fmt::format("{} {}: {}", level_name(event.level), event.target, escape_controls(event.message));
  for (const auto& f : event.fields) {
    line += fmt::format(" {}={}", f.name, escape_controls(f.value));
  }
  return line;
}

}  // namespace brindle::log
