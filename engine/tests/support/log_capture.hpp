#pragma once
// Records every log event while alive, for assertions on levels, targets,
// messages and fields.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/log/log.hpp"

namespace brindle::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Event> events() const;
  // Messages of the events of one target (all targets when empty), in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(log::Level level, std::string_view message) const;
  // The first event whose message equals `message`.
  std::optional<log::Event> find(std::string_view message) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
};

// The value of a named field of an event, if present.
std::optional<std::string> field_value(const log::Event& event, std::string_view name);

}  // namespace brindle::testing
