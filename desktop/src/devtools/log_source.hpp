#pragma once
// What the inspector reads of the log collector. The window shell's
// collector implements LogSource; the inspector opens one subscription per
// log stream and closes it as soon as the stream ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/log/log.hpp"

namespace brindle::desktop::devtools {

struct CollectedRecord {
  // One more for each record the collector takes, in the order they enter
  // its ring buffer.
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  // The enclosing span's name; empty outside a span.
  std::string span;
};

// Called with every record the collector takes, in sequence order, on the
// thread that logged it (possibly under the collector's lock). It never
// blocks, never logs and never throws.
using RecordConsumer = std::function<void(const CollectedRecord&)>;

// Ends the hand-over when destroyed: once its destructor has returned, the
// consumer is never called again.
class LogSubscription {
 public:
  virtual ~LogSubscription() = default;
};

class LogSource {
 public:
  virtual ~LogSource() = default;
  // The collector's level: records below it are not taken.
  virtual log::Level level() const = 0;
  // The ring buffer's records, oldest first. A record taken after
  // subscribe() returned is in this list, handed to the consumer, or both.
  virtual std::vector<CollectedRecord> backlog() const = 0;
  virtual std::unique_ptr<LogSubscription> subscribe(RecordConsumer consumer) = 0;
  // Records taken since the collector was installed.
  virtual std::uint64_t records_total() const = 0;
};

}  // namespace brindle::desktop::devtools
