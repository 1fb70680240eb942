#include "support/log_capture.hpp"

namespace brindle::testing {

class LogCapture::Recorder final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  mutable std::mutex mutex;
  std::vector<log::Event> events;
};

LogCapture::LogCapture() : recorder_(std::make_shared<Recorder>()) { log::add_sink(recorder_); }
LogCapture::~LogCapture() { log::remove_sink(recorder_); }

std::vector<log::Event> LogCapture::events() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->events;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (target.empty() || e.target == target) out.push_back(e.message);
  }
  return out;
}

bool LogCapture::contains(log::Level level, std::string_view message) const {
  for (const auto& e : events()) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

std::optional<log::Event> LogCapture::find(std::string_view message) const {
  for (const auto& e : events()) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

void LogCapture::clear() {
  std::lock_guard lock(recorder_->mutex);
  recorder_->events.clear();
}

std::optional<std::string> field_value(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

}  // namespace brindle::testing
